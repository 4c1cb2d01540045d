#pragma once
// Error-level diagnostics of the SDK. Errors that a lookup drops (because a
// cached answer or a plainer error text stands in for them) are reported here
// with the module they come from as the target. Nothing receives them unless a
// sink is installed; the command-line tool installs none.
//
// SetDiagSink and EmitError may be called from any thread.

#include <functional>
#include <string_view>

namespace vesk_sdk::common {

using DiagSink = std::function<void(std::string_view target, std::string_view message)>;

// Installs the receiver of every later diagnostic; an empty function removes it.
void SetDiagSink(DiagSink sink);

// Hands an error-level diagnostic to the installed sink, if any.
void EmitError(std::string_view target, std::string_view message);

}  // namespace vesk_sdk::common
