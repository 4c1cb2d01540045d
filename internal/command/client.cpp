/*
 * Default CopyDirs: for each copy in turn it compares the host file's MD5 with the digest callback
 * and runs Scp only when they differ or cannot be compared.
 */
#include "internal/command/client.h"

namespace internal::command {

void Client::CopyDirs(std::span<const DirCopy> copies, const DirCopyObserver& observer) {
  for (size_t i = 0; i < copies.size(); ++i) {
    const DirCopy& copy = copies[i];
    if (observer.started) observer.started(i);
    DirCopyEnd end;
    if (!copy.check_path.empty() && copy.digest) {
      auto sum = MD5(copy.check_path);
      // A failed MD5 or an empty sum for a missing file skips the comparison, so the digest is not
      // computed and the copy goes ahead.
      if (sum && !sum->empty()) {
        auto local = copy.digest();
        if (!local)
          end.err = local.error();
        else
          end.unchanged = *sum == *local;
      }
    }
    if (!end.unchanged && !end.err) {
      if (auto copied = Scp(copy.source, copy.target, true); !copied) end.err = copied.error();
    }
    if (observer.ended) observer.ended(i, end);
  }
}

}  // namespace internal::command
