#pragma once
// Panic recovery: an exception escaping the rest of the chain is written to
// standard error with the time and the request head (Cookie, Authorization
// and Proxy-Authorization values shown as "***"), and the reply becomes
// status 500 with an empty body and no headers. The server keeps serving.

#include <functional>
#include <string_view>

#include "kit/http/engine.h"

namespace kit::http {

// Where the report goes; the default writes to standard error.
using ReportSink = std::function<void(std::string_view report)>;

Middleware Recovery(ReportSink sink = {});

// The request head as received, with credential header values masked.
std::string MaskedRequestHead(const httplib::Request& req);

}  // namespace kit::http
