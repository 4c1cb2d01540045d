#include "kit/http/recovery.h"
#include "kit/clock/local_time.h"

#include <strings.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <exception>
#include <string>
#include <typeinfo>

namespace kit::http {
namespace {

constexpr std::array<const char*, 3> kMaskedHeaders = {"Authorization", "Cookie", "Proxy-Authorization"};

bool Masked(const std::string& name) {
  for (const char* m : kMaskedHeaders) {
    if (strcasecmp(name.c_str(), m) == 0) return true;
  }
  return false;
}

std::string Now() { return kit::clock::FormatLocal(std::chrono::system_clock::now(), "%Y/%m/%d - %H:%M:%S"); }

// What was thrown, as far as C++ lets us see it. The throw site's stack is
// gone by the time the exception is caught, so none is printed.
std::string Describe(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return std::string(typeid(e).name()) + ": " + e.what();
  } catch (...) {
    return "non-standard exception";
  }
}

void WriteStderr(std::string_view report) {
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

std::string MaskedRequestHead(const httplib::Request& req) {
  std::string head = req.method + " " + req.target + " " + req.version + "\r\n";
  for (const auto& [name, value] : req.headers) {
    // cpp-httplib adds these itself; they were not sent by the client.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
    head += name + ": " + (Masked(name) ? std::string("***") : value) + "\r\n";
  }
  return head;
}

Middleware Recovery(ReportSink sink) {
  if (!sink) sink = WriteStderr;
  return [sink = std::move(sink)](Exchange& ex, const Next& next) {
    std::exception_ptr fault;
    try {
      next(ex);
      return;
    } catch (...) {
      fault = std::current_exception();
    }
    try {
      sink("[Recovery] " + Now() + " panic recovered:\n" + MaskedRequestHead(ex.req) + "\r\n" + Describe(fault) + "\n");
    } catch (...) {
      // Reporting must not take the request down with it.
    }
    ex.res = httplib::Response();
    ex.res.status = 500;
  };
}

}  // namespace kit::http
