#pragma once
// Streaming of the uploaded offline package to disk: `POST /offline/upload-pkg`
// reads the multipart form file "pkg" through cpp-httplib's ContentReader and
// writes it chunk by chunk into a temporary file, so an upload of any size
// costs a buffer's worth of memory. The file lives as long as its PkgUpload
// object and is removed with it, also when the request fails; a failed write
// (a full disk) removes it at once.
//
// Before each write the file system's room (creator/room.h: its free space
// less the margin the intake keeps) must take the bytes: an upload that does
// not fit is refused and its file removed before it can fill the disk.
//
// The file is named merixd-upload-XXXXXX and holds an exclusive flock(2) while
// it lives, so a starting service (RemoveLeftUploads) removes only the files
// of a service that was killed, never those of another one at work.
//
// A PkgUpload belongs to one request; it is not shared between threads.

#include <httplib.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "creator/room.h"
#include "creator/service_interfaces.h"
#include "kit/fsx/unique_fd.h"
#include "kit/gerr/error.h"

namespace creator {

// The multipart form field that carries the offline package.
inline constexpr std::string_view kPkgFormField = "pkg";

inline constexpr std::string_view kNotMultipartError = "request Content-Type isn't multipart/form-data";
inline constexpr std::string_view kNoPkgFileError = "no file in the multipart form field \"pkg\"";
inline constexpr std::string_view kBadMultipartError = "the multipart body could not be read";
inline constexpr std::string_view kSaveUploadError = "save uploaded file failed: {}";

// The room a file may still take, asked before each write with the file's
// directory (RoomAt; tests give figures of their own).
using RoomCheck = std::function<kit::gerr::Result<Room>(const std::string& dir)>;

class PkgUpload {
 public:
  // How reading the upload ended.
  enum class Failure {
    kNone,
    kNotMultipart,  // 400: not a multipart body
    kNoPkgFile,     // 400: no file part named "pkg"
    kBadBody,       // 400: a malformed or cut multipart body
    kNoRoom,        // 413: the file system has no room for the rest
    kWrite,         // 500: the temporary file could not be created or written
  };

  // Reads the whole body of `req` through `reader`, keeping only the first file
  // part named "pkg", into a new file under `dir` (mode 0600).
  static PkgUpload Receive(const httplib::Request& req, const httplib::ContentReader& reader, const std::string& dir,
                           const RoomCheck& room = nullptr);

  ~PkgUpload();
  PkgUpload(PkgUpload&& other) noexcept;
  PkgUpload& operator=(PkgUpload&&) = delete;
  PkgUpload(const PkgUpload&) = delete;
  PkgUpload& operator=(const PkgUpload&) = delete;

  Failure failure() const { return failure_; }
  // The failure as text (kNone: empty).
  const std::string& error() const { return error_; }
  // The saved file and the part's header; valid when failure() is kNone.
  const UploadedFile& file() const { return file_; }

 private:
  PkgUpload() = default;
  bool Create(const std::string& dir);
  bool Write(const char* data, size_t n, const RoomCheck& room);
  void Fail(Failure failure, std::string text);
  void RemoveFile();

  Failure failure_ = Failure::kNone;
  std::string error_;
  UploadedFile file_;
  kit::fsx::UniqueFd fd_;
  std::string dir_;       // where the file is
  uint64_t written_ = 0;  // to the file so far
};

// The system's temporary directory, where uploads are written (TMPDIR, else
// /tmp); an error names the variable when the directory it names is missing
// or no directory.
kit::gerr::Result<std::string> UploadDir();

// Removes the upload files in `dir` that no running service holds: those of a
// service that was killed mid-upload. Gives the paths removed.
kit::gerr::Result<std::vector<std::string>> RemoveLeftUploads(const std::string& dir);

}  // namespace creator
