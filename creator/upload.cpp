#include "creator/upload.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "kit/fsx/fsx.h"

namespace creator {

PkgUpload PkgUpload::Receive(const httplib::Request& req, const httplib::ContentReader& reader,
                             const std::string& dir) {
  PkgUpload up;
  if (!req.is_multipart_form_data()) {
    up.Fail(Failure::kNotMultipart, std::string(kNotMultipartError));
    return up;
  }
  bool in_pkg = false;  // the part being read is the package
  bool found = false;
  const bool read = reader(
      [&](const httplib::MultipartFormData& part) {
        // Only a file part counts (one with a filename): a plain value named
        // "pkg" is not an upload.
        in_pkg = !found && part.name == kPkgFormField && !part.filename.empty();
        if (!in_pkg) return true;
        found = true;
        up.file_.filename = part.filename;
        up.file_.content_type = part.content_type;
        std::string path = dir + "/merixd-upload-XXXXXX";
        up.fd_.Reset(::mkostemp(path.data(), O_CLOEXEC));  // mode 0600
        if (!up.fd_.valid()) {
          up.Fail(Failure::kWrite,
                  fmt::format(fmt::runtime(kSaveUploadError), kit::fsx::PosixError("create", path, errno).Text()));
          return false;
        }
        up.file_.path = std::move(path);
        return true;
      },
      [&](const char* data, size_t n) {
        if (!in_pkg) return true;
        auto written = kit::fsx::WriteAll(up.fd_.get(), std::string_view(data, n), up.file_.path);
        if (written) return true;
        up.Fail(Failure::kWrite, fmt::format(fmt::runtime(kSaveUploadError), written.error().Text()));
        return false;
      });
  if (up.failure_ != Failure::kNone) return up;
  if (!read) {
    up.Fail(Failure::kBadBody, std::string(kBadMultipartError));
    return up;
  }
  if (!found) {
    up.Fail(Failure::kNoPkgFile, std::string(kNoPkgFileError));
    return up;
  }
  if (up.fd_.Close() != 0) {
    up.Fail(Failure::kWrite,
            fmt::format(fmt::runtime(kSaveUploadError), kit::fsx::PosixError("close", up.file_.path, errno).Text()));
    return up;
  }
  return up;
}

PkgUpload::PkgUpload(PkgUpload&& other) noexcept
    : failure_(other.failure_),
      error_(std::move(other.error_)),
      file_(std::move(other.file_)),
      fd_(std::move(other.fd_)) {
  other.file_.path.clear();
}

PkgUpload::~PkgUpload() { RemoveFile(); }

void PkgUpload::Fail(Failure failure, std::string text) {
  failure_ = failure;
  error_ = std::move(text);
  RemoveFile();
}

void PkgUpload::RemoveFile() {
  fd_.Reset();
  if (!file_.path.empty()) ::unlink(file_.path.c_str());
  file_.path.clear();
}

}  // namespace creator
