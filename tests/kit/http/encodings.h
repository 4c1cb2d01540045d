#pragma once
// Bodies compressed as a client sends them (Content-Encoding gzip, deflate,
// br), for the engine's tests. Pure functions, safe from any thread.
//
//   conn.Send(Post("/creator", kit::http::testing::Gzip(body), "Content-Encoding: gzip\r\n"));

#include <gtest/gtest.h>
#include <httplib.h>
#include <zlib.h>

#include <string>
#include <string_view>

namespace kit::http::testing {

// `data` as one zlib stream: window_bits 31 makes it gzip, 15 deflate.
inline std::string Zlib(std::string_view data, int window_bits, int level = Z_DEFAULT_COMPRESSION, int mem_level = 8) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, window_bits, mem_level, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline std::string Gzip(std::string_view data) { return Zlib(data, 31); }
inline std::string Deflate(std::string_view data) { return Zlib(data, 15); }

inline std::string Brotli(std::string_view data) {
  std::string out;
  httplib::detail::brotli_compressor compressor;
  EXPECT_TRUE(compressor.compress(data.data(), data.size(), true, [&](const char* d, size_t n) {
    out.append(d, n);
    return true;
  }));
  return out;
}

// `data` in the coding named as in Content-Encoding ("gzip", "deflate", "br").
inline std::string Compressed(std::string_view coding, std::string_view data) {
  if (coding == "br") return Brotli(data);
  return coding == "gzip" ? Gzip(data) : Deflate(data);
}

}  // namespace kit::http::testing
