// Writes sample packages, layouts and a repository seed for the local demo.
//
//   tools_repository_samples --out DIR [--access-key AK --secret-key SK]
//       [--gateway-host NAME] [--payload-size BYTES]
//
// Without a key pair a fresh random one is generated; either way it is in
// DIR/repo.json (mode 0600), the seed to start the server with.

#include <openssl/rand.h>

#include <cstdio>
#include <string>

#include "tools/repository/samples.h"

namespace {

std::string RandomHex(size_t digits) {
  unsigned char bytes[64];
  if (RAND_bytes(bytes, static_cast<int>(digits / 2)) != 1) return "";
  std::string out;
  for (size_t i = 0; i < digits / 2; ++i) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", bytes[i]);
    out += two;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string out;
  tools::repository::SampleOptions options;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string arg = argv[i];
    std::string value = argv[i + 1];
    if (arg == "--out")
      out = value;
    else if (arg == "--access-key")
      options.access_key = value;
    else if (arg == "--secret-key")
      options.secret_key = value;
    else if (arg == "--gateway-host")
      options.gateway_host = value;
    else if (arg == "--payload-size")
      options.payload_size = std::stoul(value);
    else
      out.clear();
  }
  if (out.empty() || argc % 2 == 0) {
    std::fprintf(stderr,
                 "usage: tools_repository_samples --out DIR [--access-key AK --secret-key SK] "
                 "[--gateway-host NAME] [--payload-size BYTES]\n");
    return 2;
  }
  if (options.access_key.empty()) options.access_key = RandomHex(24);
  if (options.secret_key.empty()) options.secret_key = RandomHex(64);
  auto seed = tools::repository::WriteSamples(out, options);
  if (!seed) {
    std::fprintf(stderr, "%s\n", seed.error().Text().c_str());
    return 1;
  }
  std::printf("%s/repo.json\n", out.c_str());
  return 0;
}
