// Wall time of N parallel downloads through Downloader, one thread each.
//
//   download_bench <url prefix> <output dir> <name>...
//
// Prints the seconds taken for all of them; each <name> is fetched from
// <url prefix>/<name> into <output dir>/<name> (removed first, so nothing is
// resumed).

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/download/download.h"
#include "internal/http/curl.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: download_bench <url prefix> <output dir> <name>...\n");
    return 2;
  }
  internal::http::GlobalInit();
  const std::string prefix = argv[1];
  const std::string out = argv[2];
  std::vector<std::string> names(argv + 3, argv + argc);
  for (const std::string& name : names) std::filesystem::remove(out + "/" + name);

  int failures = 0;
  std::mutex mu;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (const std::string& name : names) {
    threads.emplace_back([&, name] {
      internal::download::Downloader().Download(
          out + "/" + name, prefix + "/" + name, nullptr,
          [&](const std::string&, int64_t, int64_t, const std::optional<kit::gerr::Error>& err) {
            if (!err) return;
            std::lock_guard lock(mu);
            ++failures;
            std::fprintf(stderr, "%s: %s\n", name.c_str(), err->Text().c_str());
          });
    });
  }
  for (std::thread& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.3f\n", seconds);
  return failures == 0 ? 0 : 1;
}
