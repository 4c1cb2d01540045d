/*
 * Tests ParallelGzip, which takes input written in pieces of any size and compresses it into a
 * file descriptor using several threads and blocks of kBlockSize bytes. The output must be a
 * single gzip member that zlib inflates back to the input. It must be identical whatever the
 * thread count and nearly as small as one deflate stream. A failed write to the descriptor must
 * show up in Finish and refuse later writes. The helpers build mixed input, drive the writer and
 * inflate the result.
 */
#include "internal/pkgbuilder/parallel_gzip.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

#include "kit/fsx/fsx.h"
#include "kit/fsx/unique_fd.h"
#include "tests/testing/temp_dir.h"

namespace internal::pkgbuilder {
namespace {

constexpr size_t kBlock = ParallelGzip::kBlockSize;

// Half text that deflates well, half random bytes, so blocks differ in size.
std::string Mixed(size_t n) {
  // A fixed seed gives every call, and so every test, the same bytes.
  std::mt19937 rng(7);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    // Runs of 10000 bytes alternate between the repeating phrase and random bytes.
    s[i] = (i / 10000) % 2 ? static_cast<char>(rng()) : "the quick brown fox "[i % 20];
  }
  return s;
}

// Writes `in` in uneven pieces through a writer with `threads` threads and
// returns the file's bytes.
std::string Compress(const std::string& in, int threads) {
  tests::testing::TempDir dir;
  const std::string path = dir.File("out.gz");
  kit::fsx::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  {
    // The writer lives in an inner scope, so it is destroyed before the file is read back.
    ParallelGzip gz(fd.get(), threads);
    // Piece sizes follow piece * 3 % 20011 + 1, giving 1, 4, 13, 40, 121 and so on, so writes
    // seldom line up with block boundaries.
    for (size_t at = 0, piece = 1; at < in.size(); at += piece, piece = piece * 3 % 20011 + 1) {
      // The last piece is cut down to the bytes that remain.
      piece = std::min(piece, in.size() - at);
      EXPECT_TRUE(gz.Write(in.data() + at, piece));
    }
    auto done = gz.Finish();
    EXPECT_TRUE(done) << done.error().Text();
  }
  return *kit::fsx::ReadFile(path);
}

// Inflates one gzip member; `rest` gets the number of bytes after it.
std::string Gunzip(const std::string& gz, size_t* rest) {
  z_stream z{};
  // A window of 15 bits plus 16 tells zlib to expect and check a gzip header and trailer.
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  int rc = Z_OK;
  // inflate returns Z_OK while there is more to do and Z_STREAM_END once the member's trailer has
  // been read and checked.
  while (rc == Z_OK) {
    char buf[65536];
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END) << "not a whole gzip member (CRC and size checked by zlib)";
  *rest = z.avail_in;
  inflateEnd(&z);
  return out;
}

TEST(ParallelGzipTest, WritesOneGzipMemberOfTheWholeInputAtEveryBlockBoundary) {
  const std::string data = Mixed(6 * kBlock + 4321);
  // Sizes of zero, one, and either side of the first and second block boundaries, plus the whole
  // data.
  for (size_t size : {size_t{0}, size_t{1}, kBlock - 1, kBlock, kBlock + 1, 2 * kBlock, data.size()}) {
    SCOPED_TRACE(size);
    const std::string in = data.substr(0, size);
    const std::string gz = Compress(in, 4);
    // 18 bytes is the 10-byte gzip header plus the 8-byte trailer.
    ASSERT_GE(gz.size(), 18u);
    EXPECT_EQ(gz.substr(0, 10), std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10)) << "the header zlib writes";
    size_t rest = 0;
    EXPECT_EQ(Gunzip(gz, &rest), in);
    EXPECT_EQ(rest, 0u) << "one member, nothing after it";
  }
}

TEST(ParallelGzipTest, TheSameBytesWhateverTheThreadsAndAboutTheSizeOfOneDeflateStream) {
  const std::string in = Mixed(9 * kBlock + 17);
  const std::string one = Compress(in, 1);
  // Changing the thread count must not change a single output byte.
  EXPECT_EQ(Compress(in, 3), one);
  EXPECT_EQ(Compress(in, 8), one);
  // The 32 KiB dictionary keeps the blocks about as small as one stream's.
  uLongf plain = compressBound(static_cast<uLong>(in.size()));
  std::string ref(plain, '\0');
  ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(ref.data()), &plain, reinterpret_cast<const Bytef*>(in.data()),
                      static_cast<uLong>(in.size()), Z_DEFAULT_COMPRESSION),
            Z_OK);
  // compress2 adds a zlib wrapper instead of a gzip one, so the sizes are compared within a 1%
  // margin.
  EXPECT_LT(static_cast<double>(one.size()), 1.01 * static_cast<double>(plain));
}

TEST(ParallelGzipTest, AFailedWriteIsReportedAndStopsTheWriter) {
  // Writes to /dev/full fail with no space left on the device.
  kit::fsx::UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full.valid());
  ParallelGzip gz(full.get(), 2);
  const std::string in = Mixed(40 * kBlock);
  bool accepted = true;
  // Stops feeding as soon as Write refuses input.
  for (size_t at = 0; at < in.size() && accepted; at += kBlock) accepted = gz.Write(in.data() + at, kBlock);
  auto done = gz.Finish();
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().Text().find("No space left on device"), std::string::npos) << done.error().Text();
  // After the failure the writer keeps refusing writes.
  EXPECT_FALSE(gz.Write("x", 1));
}

}  // namespace
}  // namespace internal::pkgbuilder
