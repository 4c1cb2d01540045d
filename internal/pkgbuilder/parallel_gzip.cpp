#include "internal/pkgbuilder/parallel_gzip.h"

#include <algorithm>
#include <future>
#include <thread>

#include "kit/fsx/fsx.h"

namespace internal::pkgbuilder {

using kit::gerr::Fail;
using kit::gerr::Result;

namespace {

constexpr size_t kDictionary = 32 * 1024;  // deflate's window

// What zlib writes for a gzip member at the default level: no name, no time,
// no extra flags, made on Unix.
constexpr unsigned char kHeader[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};

void PutLittleEndian32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

struct ParallelGzip::Block {
  std::shared_ptr<const std::string> in;
  std::shared_ptr<const std::string> dictionary;  // the input before this block; null for the first
  bool last = false;
  // Set by the deflating task before `done` is fulfilled.
  std::string out;
  uLong crc = 0;
  std::optional<std::string> error;
  std::promise<void> fulfil;
  std::future<void> done = fulfil.get_future();
};

// Raw deflate streams, reused from block to block (starting one costs about
// as much as deflating a few KiB).
class ParallelGzip::Streams {
 public:
  struct Deflater {
    z_stream z{};
    bool ok = false;
    Deflater() {
      // -15: raw deflate; the header and trailer are written around the blocks.
      ok = deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    }
    ~Deflater() {
      if (ok) deflateEnd(&z);
    }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;
  };

  std::unique_ptr<Deflater> Take() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        auto d = std::move(free_.back());
        free_.pop_back();
        return d;
      }
    }
    return std::make_unique<Deflater>();
  }
  void Give(std::unique_ptr<Deflater> d) {
    std::lock_guard lock(mu_);
    free_.push_back(std::move(d));
  }

 private:
  std::mutex mu_;  // guards free_
  std::vector<std::unique_ptr<Deflater>> free_;
};

namespace {

// Deflates one block: every byte of its input, then a sync flush (the output
// ends on a byte boundary, so the next block's output can follow it) or, for
// the last block, the end of the deflate stream.
std::optional<std::string> DeflateBlock(z_stream& z, const std::string& in, const std::string* dictionary, bool last,
                                        std::string& out) {
  if (deflateReset(&z) != Z_OK) return "gzip: cannot reset the compressor";
  if (dictionary != nullptr && !dictionary->empty()) {
    size_t take = std::min(dictionary->size(), kDictionary);
    const auto* dict = reinterpret_cast<const Bytef*>(dictionary->data() + dictionary->size() - take);
    if (deflateSetDictionary(&z, dict, static_cast<uInt>(take)) != Z_OK) return "gzip: cannot set the dictionary";
  }
  out.resize(deflateBound(&z, static_cast<uLong>(in.size())) + 64);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  size_t used = 0;
  const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
  for (;;) {
    if (out.size() - used < 64) out.resize(out.size() * 2);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    z.avail_out = static_cast<uInt>(out.size() - used);
    int rc = deflate(&z, flush);
    used = out.size() - z.avail_out;
    if (rc == Z_STREAM_ERROR) return "gzip: deflate failed";
    if (last ? rc == Z_STREAM_END : (z.avail_in == 0 && z.avail_out != 0)) break;
  }
  out.resize(used);
  return std::nullopt;
}

}  // namespace

ParallelGzip::ParallelGzip(int fd, int threads)
    : fd_(fd),
      maxPending_(static_cast<size_t>(
          2 * (threads > 0 ? threads : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()))))),
      crc_(crc32(0, nullptr, 0)),
      streams_(std::make_unique<Streams>()),
      pool_(std::make_unique<kit::task::Pool>(static_cast<int>(maxPending_ / 2))) {
  current_.reserve(kBlockSize);
}

ParallelGzip::~ParallelGzip() {
  // Tasks still running hold their blocks; the pool waits for them here,
  // before the streams go.
  pool_.reset();
}

bool ParallelGzip::Write(const char* data, size_t n) {
  if (error_) return false;
  while (n > 0) {
    size_t take = std::min(n, kBlockSize - current_.size());
    current_.append(data, take);
    data += take;
    n -= take;
    if (current_.size() == kBlockSize && !Hand(false)) return false;
  }
  return true;
}

Result<void> ParallelGzip::Finish() {
  if (!error_ && !finished_) {
    finished_ = true;
    if (Hand(true) && WriteReady(true)) {
      std::string trailer;
      PutLittleEndian32(trailer, static_cast<uint32_t>(crc_));
      PutLittleEndian32(trailer, static_cast<uint32_t>(total_));  // the input's size modulo 2^32
      (void)Output(trailer);
    }
  }
  if (error_) return std::unexpected(*error_);
  return {};
}

bool ParallelGzip::Hand(bool last) {
  auto block = std::make_shared<Block>();
  block->in = std::make_shared<const std::string>(std::move(current_));
  block->dictionary = previous_;
  block->last = last;
  previous_ = block->in;
  current_ = std::string();
  current_.reserve(kBlockSize);
  auto submitted = pool_->Submit([block, streams = streams_.get()] {
    auto deflater = streams->Take();
    if (!deflater->ok) {
      block->error = "gzip: cannot start the compressor";
    } else {
      block->error = DeflateBlock(deflater->z, *block->in, block->dictionary.get(), block->last, block->out);
      block->crc = crc32(0, reinterpret_cast<const Bytef*>(block->in->data()), static_cast<uInt>(block->in->size()));
    }
    streams->Give(std::move(deflater));
    block->fulfil.set_value();
  });
  if (!submitted) {
    error_ = kit::gerr::Error::Wrap("gzip", submitted.error());
    return false;
  }
  pending_.push_back(std::move(block));
  return WriteReady(false);
}

// Writes the blocks at the front that are deflated; with `wait_for_all`, or
// while too many wait, it waits for them.
bool ParallelGzip::WriteReady(bool wait_for_all) {
  while (!pending_.empty()) {
    Block& front = *pending_.front();
    bool must_wait = wait_for_all || pending_.size() > maxPending_;
    if (!must_wait && front.done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return true;
    front.done.wait();
    if (front.error) {
      error_ = kit::gerr::Error(*front.error);
      return false;
    }
    if (!headerWritten_) {
      if (!Output(std::string_view(reinterpret_cast<const char*>(kHeader), sizeof kHeader))) return false;
      headerWritten_ = true;
    }
    if (!Output(front.out)) return false;
    crc_ = crc32_combine(crc_, front.crc, static_cast<z_off_t>(front.in->size()));
    total_ += front.in->size();
    pending_.pop_front();
  }
  return true;
}

bool ParallelGzip::Output(std::string_view bytes) {
  if (auto written = kit::fsx::WriteAll(fd_, bytes, "archive"); !written) {
    error_ = written.error();
    return false;
  }
  return true;
}

}  // namespace internal::pkgbuilder
