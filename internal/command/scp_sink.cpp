/*
 * SinkStream reads the channel through its own buffer (buf_, pos_), which Byte refills; ReadLine
 * and ReadAck take bytes from it. SendTree recurses through SendTreeAt. It writes a D record
 * before a directory's entries and an E record after them, and a C record followed by the contents
 * for each file. It reads one acknowledgement after every record. A failing Send or ReadAck marks
 * the stream broken and takes its text from BrokenReason. BrokenReason stores that text in fatal_,
 * so later failures report the same reason without waiting on the channel again.
 */
#include "internal/command/scp_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "internal/command/text.h"
#include "kit/fsx/fsx.h"
#include "kit/fsx/tree.h"
#include "kit/fsx/unique_fd.h"

namespace internal::command {
namespace {

using kit::gerr::Error;

constexpr size_t kFileChunk = 1 << 20;
// Directories nested deeper than this are refused (a loop of bind mounts).
constexpr int kMaxDepth = 128;
// Lines from the host (digests, messages) are paths and texts, never this long.
constexpr size_t kMaxLine = 64 * 1024;

// Errors found on this side. They leave the stream usable unless `broken` is passed, which is
// needed once a size has been announced.
SinkError Local(Error err, bool broken = false) { return SinkError{std::move(err), broken}; }

std::string ModeText(mode_t mode) {
  char text[8];
  // Only the permission bits and the setuid, setgid and sticky bits remain: a directory's st_mode
  // 040755 becomes "0755".
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

}  // namespace

// On a read error buf_ is cleared, so pos_ (0) equals its size and the next call reads again. A
// read of 0 bytes also leaves the buffer empty.
kit::gerr::Result<char> SinkStream::Byte() {
  if (pos_ == buf_.size()) {
    buf_.resize(64 * 1024);
    pos_ = 0;
    auto n = channel_.Read(buf_.data(), buf_.size());
    if (!n) {
      buf_.clear();
      return std::unexpected(n.error());
    }
    buf_.resize(*n);
    if (*n == 0) return kit::gerr::Fail("scp: the sink ended");
  }
  return buf_[pos_++];
}

kit::gerr::Result<std::string> SinkStream::ReadLine() {
  std::string line;
  for (;;) {
    auto c = Byte();
    if (!c) return std::unexpected(c.error());
    if (*c == '\n') return line;
    // The check comes before the append, so a line may hold exactly kMaxLine bytes; one more byte
    // before the line feed fails.
    if (line.size() == kMaxLine)
      return kit::gerr::Fail("scp: the host sent a line longer than " + std::to_string(kMaxLine) + " bytes");
    line += *c;
  }
}

std::optional<SinkError> SinkStream::ReadAck() {
  auto c = Byte();
  if (!c) return SinkError{BrokenReason(c.error()), true};
  if (*c == 0) return std::nullopt;
  if (*c != 1 && *c != 2) return SinkError{BrokenReason(Error("scp: unexpected answer from the sink")), true};
  auto message = ReadLine();
  if (!message) return SinkError{BrokenReason(message.error()), true};
  if (*c == 1) return SinkError{Error(*message), false};
  // Stored so that BrokenReason returns this message without sending EOF or waiting for the sink's
  // exit.
  fatal_ = *message;
  return SinkError{BrokenReason(Error(*message)), true};
}

std::optional<SinkError> SinkStream::Send(std::string_view data) {
  if (auto sent = channel_.Write(data); !sent) return SinkError{BrokenReason(sent.error()), true};
  return std::nullopt;
}

Error SinkStream::BrokenReason(const Error& fallback) {
  if (!fatal_.empty()) return Error(fatal_);
  (void)channel_.SendEof();
  std::string out;
  auto status = channel_.Wait(&out);
  std::string said = TrimSpace(channel_.TakeStderr() + out);
  // Acknowledgement bytes left in the output are no message.
  said.erase(std::remove_if(said.begin(), said.end(), [](char ch) { return ch == 0 || ch == 1 || ch == 2; }),
             said.end());
  // A silent sink that exited with 1 gives "Process exited with status 1". Status 0 with nothing
  // said falls back to `fallback`.
  fatal_ = !said.empty()            ? said
           : status && *status != 0 ? "Process exited with status " + std::to_string(*status)
           : !status                ? status.error().Text()
                                    : fallback.Text();
  return Error(fatal_);
}

std::optional<SinkError> SinkStream::SendTree(const std::string& path, const std::string& name) {
  return SendTreeAt(path, name, 0);
}

std::optional<SinkError> SinkStream::SendTreeAt(const std::string& path, const std::string& name, int depth) {
  // The sink refuses these names and a line feed would end the record early.
  if (name.empty() || name == "." || name == ".." || name.find_first_of("/\n") != std::string::npos)
    return Local(Error("scp: cannot send a file named \"" + name + "\": " + path));
  // The source the caller named may be a link; links inside it are refused
  // (the hosts' extraction refuses them too), as are devices, pipes and sockets.
  struct stat st {};
  // Only the top path follows links. Deeper entries use lstat, so a link fails the type check
  // below.
  if ((depth == 0 ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0)
    return Local(kit::fsx::PosixError("stat", path, errno));
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
    return Local(Error("scp: not a regular file or directory: " + path));
  if (S_ISREG(st.st_mode)) {
    // Below the top, O_NOFOLLOW makes open fail on a link put in place after lstat. SendFile
    // checks the type again on the descriptor.
    kit::fsx::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | (depth == 0 ? 0 : O_NOFOLLOW)));
    if (fd.get() < 0) return Local(kit::fsx::PosixError("open", path, errno));
    return SendFile(path, name, fd.get());
  }
  // Counted only for directories: directories at depths 0 to 127 are opened, and a file at 128 is
  // still sent.
  if (depth >= kMaxDepth) return Local(Error("scp: directories nested too deep: " + path));
  // Listed before the D record, so an unreadable directory is refused without opening anything on
  // the sink.
  auto names = kit::fsx::ListDir(path);
  if (!names) return Local(names.error());

  if (auto e = Send("D" + ModeText(st.st_mode) + " 0 " + name + "\n")) return e;
  if (auto e = ReadAck()) return e;
  std::optional<SinkError> failed;
  for (const std::string& entry : *names) {
    failed = SendTreeAt(path + "/" + entry, entry, depth + 1);
    if (failed) break;
  }
  // Only a broken stream skips the E record. A refusal still closes this directory and is then
  // returned, so each enclosing directory also stops its remaining entries.
  if (failed && failed->broken) return failed;
  if (auto e = Send("E\n")) return e;
  if (auto e = ReadAck()) return e;
  return failed;
}

std::optional<SinkError> SinkStream::SendFile(const std::string& path, const std::string& name, int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Local(kit::fsx::PosixError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Local(Error("scp: not a regular file or directory: " + path));
  // The size is read once. Exactly that many bytes follow the header, so a file that grows
  // meanwhile is cut at the announced size.
  const auto size = static_cast<unsigned long long>(st.st_size);
  if (auto e = Send("C" + ModeText(st.st_mode) + " " + std::to_string(size) + " " + name + "\n")) return e;
  if (auto e = ReadAck()) return e;
  std::vector<char> buf(kFileChunk);
  unsigned long long left = size;
  while (left > 0) {
    auto n = kit::fsx::Read(fd, buf.data(), static_cast<size_t>(std::min<unsigned long long>(left, buf.size())), path);
    // The sink waits for the announced size: a short file leaves the stream
    // unusable.
    if (!n) return Local(n.error(), true);
    if (*n == 0) return Local(Error("scp: file shrank while it was sent: " + path), true);
    if (auto e = Send(std::string_view(buf.data(), *n))) return e;
    left -= *n;
  }
  // One zero byte ends the contents; the sink answers it with its acknowledgement.
  if (auto e = Send(std::string_view("\0", 1))) return e;
  return ReadAck();
}

}  // namespace internal::command
