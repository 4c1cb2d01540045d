/*
 * Keeps one process-wide sink behind sink_mutex. EmitError calls the sink while it holds the lock,
 * so a sink must not call SetDiagSink or EmitError.
 */
#include "vesk_sdk/common/diag.h"

#include <mutex>
#include <utility>

namespace vesk_sdk::common {
namespace {

std::mutex sink_mutex;
DiagSink& Sink() {
  static DiagSink sink;  // guarded by sink_mutex
  return sink;
}

}  // namespace

void SetDiagSink(DiagSink sink) {
  std::lock_guard lock(sink_mutex);
  Sink() = std::move(sink);
}

void EmitError(std::string_view target, std::string_view message) {
  std::lock_guard lock(sink_mutex);
  if (Sink()) Sink()(target, message);
}

}  // namespace vesk_sdk::common
