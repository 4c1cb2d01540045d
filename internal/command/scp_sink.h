#pragma once
// The sending side of SCP's recursive mode, spoken to a host's SCP sink
// ("scp -r -t DIR") on a channel: D records open a directory, C records carry
// a file, E records close a directory, and the sink answers every record with
// one byte (0 accepted; 1 refused with a message line, the sink goes on;
// 2 fatal with a message line, the sink ends). Nothing is packed: no archive on
// either side, and names travel as data inside the records, never on a
// command line.
//
// One SinkStream per channel, used by one thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/command/session.h"
#include "kit/gerr/error.h"

namespace internal::command {

// Why sending stopped: `broken` when the stream can carry nothing more (the
// sink ended, the channel failed, a local file could not be read to its
// announced size); otherwise the sink refused one record and reads on.
struct SinkError {
  kit::gerr::Error err;
  bool broken = false;
};

class SinkStream {
 public:
  explicit SinkStream(Channel& channel) : channel_(channel) {}

  // One line of the command's output before the sink speaks, without its "\n".
  kit::gerr::Result<std::string> ReadLine();
  // The sink's answer to what was sent last (its greeting when nothing was).
  std::optional<SinkError> ReadAck();
  // Writes raw bytes; a failure breaks the stream.
  std::optional<SinkError> Send(std::string_view data);

  // Sends `path` (a directory with everything in it, or one regular file) as
  // `name` in the sink's current directory and reads the sink's answers. Modes
  // go in four octal digits. A refusal inside a directory stops that
  // directory's remaining entries; the directories opened are closed again so
  // the stream stays usable. Links and special files are refused here.
  std::optional<SinkError> SendTree(const std::string& path, const std::string& name);

  // Why the stream broke, from what the sink said last or its exit: the fatal
  // message, else its standard error, else its exit status, else `fallback`.
  kit::gerr::Error BrokenReason(const kit::gerr::Error& fallback);

 private:
  kit::gerr::Result<char> Byte();
  std::optional<SinkError> SendFile(const std::string& path, const std::string& name, int fd);
  std::optional<SinkError> SendTreeAt(const std::string& path, const std::string& name, int depth);

  Channel& channel_;
  std::string buf_;
  size_t pos_ = 0;
  std::string fatal_;  // the message of a fatal answer
};

}  // namespace internal::command
