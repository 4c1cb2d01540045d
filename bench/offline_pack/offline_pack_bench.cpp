// Packs a staging directory into a new archive with PackDir and prints the
// seconds it took. bench/offline_pack.sh runs it beside `tar czf`.
//
//   offline_pack_bench <staging dir> <archive>

#include <chrono>
#include <cstdio>

#include "internal/pkgbuilder/pack.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: offline_pack_bench <staging dir> <archive>\n");
    return 2;
  }
  auto start = std::chrono::steady_clock::now();
  auto r = internal::pkgbuilder::PackDir(argv[1], argv[2]);
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().Text().c_str());
    return 1;
  }
  std::printf("%.3f\n", took.count());
  return 0;
}
