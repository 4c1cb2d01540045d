#pragma once
// A gzip writer that deflates on several threads at once, the way pigz does:
// the input is cut into blocks of kBlockSize bytes, each block is deflated on
// its own (with the 32 KiB before it as its dictionary, so the ratio stays
// close to one deflate stream) and ends on a byte boundary, and the blocks'
// outputs are written in input order between one gzip header and one trailer.
// The result is a single, ordinary gzip member at zlib's default level; it
// does not depend on the number of threads.
//
// Write and Finish belong to one thread (the caller's); the deflating runs on
// a pool the writer owns and waits for before it goes.

#include <zlib.h>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kit/gerr/error.h"
#include "kit/task/pool.h"

namespace internal::pkgbuilder {

class ParallelGzip {
 public:
  static constexpr size_t kBlockSize = 128 * 1024;

  // Writes to `fd` (not owned) with up to `threads` deflating threads; 0
  // means one per processor.
  explicit ParallelGzip(int fd, int threads = 0);
  ~ParallelGzip();
  ParallelGzip(const ParallelGzip&) = delete;
  ParallelGzip& operator=(const ParallelGzip&) = delete;

  // False once writing has failed (Finish then tells why).
  bool Write(const char* data, size_t n);
  // Deflates what is left, writes the trailer and waits for every block.
  kit::gerr::Result<void> Finish();

 private:
  struct Block;
  class Streams;

  bool Hand(bool last);
  bool WriteReady(bool wait_for_all);
  bool Output(std::string_view bytes);

  const int fd_;
  const size_t maxPending_;
  std::string current_;                          // input not yet handed to a block
  std::shared_ptr<const std::string> previous_;  // the last block's input: the next one's dictionary
  std::deque<std::shared_ptr<Block>> pending_;   // handed out, not yet written, in input order
  uLong crc_;
  uint64_t total_ = 0;
  bool headerWritten_ = false;
  bool finished_ = false;
  std::optional<kit::gerr::Error> error_;
  std::unique_ptr<Streams> streams_;
  std::unique_ptr<kit::task::Pool> pool_;  // last: joined before what its tasks use goes
};

}  // namespace internal::pkgbuilder
