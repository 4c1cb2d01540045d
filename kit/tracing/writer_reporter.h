#pragma once
// The trace file: finished spans written one per line, each line a JSON array
// holding one Zipkin v2 span.
//
// WriterReporter is safe for concurrent use: each span goes out as a single
// write of its whole line, and the writer serialises writes, so lines of
// different spans never interleave.

#include <memory>
#include <string_view>

#include "kit/gerr/error.h"
#include "kit/rotating/config.h"
#include "kit/rotating/rotating_file.h"
#include "kit/tracing/config.h"
#include "kit/tracing/tracer.h"

namespace kit::tracing {

// A closable sink of whole lines; Write must be safe for concurrent use.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual kit::gerr::Result<void> Write(std::string_view data) = 0;
  virtual kit::gerr::Result<void> Close() = 0;
};

// Writer over a rotating file; `buffering` as for RotatingFile.
class RotatingFileWriter : public Writer {
 public:
  explicit RotatingFileWriter(kit::rotating::Config config, kit::rotating::Buffering buffering = {})
      : file_(std::move(config), {}, buffering) {}
  kit::gerr::Result<void> Write(std::string_view data) override { return file_.Write(data); }
  kit::gerr::Result<void> Close() override {
    file_.Close();
    return {};
  }
  const kit::rotating::RotatingFile& File() const { return file_; }

 private:
  kit::rotating::RotatingFile file_;
};

// The trace file's settings: the configured name, size and count, plus the
// fixed 30 days, gzip and UTC names.
kit::rotating::Config TraceFileConfig(const ReportLogConfig& report_log);

class WriterReporter : public Reporter {
 public:
  WriterReporter(std::shared_ptr<Writer> w, bool enabled) : w_(std::move(w)), enabled_(enabled) {}

  // Nothing when disabled; otherwise "[<span>]\n" in one write. Encoding and
  // write failures lose the span silently: tracing never affects a request.
  void Send(const SpanModel& span) override;
  // Closes the writer and returns its error.
  kit::gerr::Result<void> Close() override { return w_->Close(); }

 private:
  std::shared_ptr<Writer> w_;
  const bool enabled_;
};

}  // namespace kit::tracing
