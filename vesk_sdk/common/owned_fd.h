#pragma once
// A descriptor closed when its owner goes. The lookup tool links nothing from
// the service's libraries, so it has this one of its own.

#include <unistd.h>

namespace vesk_sdk::common {

class OwnedFd {
 public:
  // Takes `fd`; a negative one (a failed open or socket) owns nothing.
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;

  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace vesk_sdk::common
