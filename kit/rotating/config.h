#pragma once
// Settings of a size-rotating log file, as they appear in the configuration
// (the `logfile` of the `log` section and the whole `accesslog` section).

#include <string>

namespace kit::rotating {

struct Config {
  std::string filename;    // path of the file
  int maxsize = 0;         // megabytes before the file is rotated; 0 means 100
  int maxage = 0;          // days a rotated file is kept; 0 means no age limit
  int maxbackups = 0;      // rotated files kept; 0 keeps all
  bool localtime = false;  // rotated names carry local time instead of UTC
  bool compress = false;   // rotated files are gzip-compressed (".gz" appended)
};

}  // namespace kit::rotating
