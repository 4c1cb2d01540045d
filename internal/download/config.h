#pragma once
// Configuration section `download`: where and how component packages and
// layouts are fetched.

#include <string>

namespace internal::download {

struct DownloadConfig {
  // Each package goes to download_dir/<name>/<name>.tar.gz.
  std::string download_dir;
  // Size of the download task pool; below 1 a pool of 1 is used.
  int download_max_threads = 0;
  // URL prefix of package and layout downloads.
  std::string download_url_prefix;
  // Path segment of the layout files below the prefix (then the edition).
  std::string components_layout_uri_prefix;
};

}  // namespace internal::download
