/*
 * Builds the trace file's rotating-file settings from the report-log section, and writes each
 * finished span through the shared Writer as one bracketed JSON line.
 */
#include "kit/tracing/writer_reporter.h"

#include <exception>
#include <string>

namespace kit::tracing {

kit::rotating::Config TraceFileConfig(const ReportLogConfig& report_log) {
  kit::rotating::Config c;
  c.filename = report_log.LogFile;
  c.maxsize = report_log.LogSize;
  c.maxbackups = report_log.LogCount;
  c.maxage = 30;
  c.localtime = false;
  c.compress = true;
  return c;
}

void WriterReporter::Send(const SpanModel& span) {
  if (!enabled_) return;
  std::string line;
  try {
    // If encoding throws, the span is dropped before any write, so no partial line reaches the
    // file.
    line = "[" + SpanJSON(span) + "]\n";
  } catch (const std::exception&) {
    return;
  }
  (void)w_->Write(line);
}

}  // namespace kit::tracing
