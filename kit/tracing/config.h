#pragma once
// Configuration section `tracing`: whether spans are written, the local
// service name, and the rotating trace file.

#include <string>

namespace kit::tracing {

struct ReportLogConfig {
  std::string LogFile;   // log_file: path of the trace file
  std::string LogLevel;  // log_level: accepted, not used
  int LogSize = 0;       // log_size: megabytes before the file rotates; 0 means 100
  int LogCount = 0;      // log_count: rotated files kept; 0 keeps all
};

struct Config {
  bool Enable = false;        // enable: spans reach the trace file only when true
  std::string ServiceName;    // service_name: local endpoint name of every span
  ReportLogConfig ReportLog;  // report_log
};

}  // namespace kit::tracing
