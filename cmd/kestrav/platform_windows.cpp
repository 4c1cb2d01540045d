// Built only on Windows (see CMakeLists.txt).
#include <windows.h>

#include <string>

#include "cmd/kestrav/platform.h"

namespace cmd::kestrav::platform {

kit::gerr::Result<std::string> ExecutablePath() {
  std::wstring wide(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, wide.data(), static_cast<DWORD>(wide.size()));
    if (n == 0) return kit::gerr::Fail("GetModuleFileNameW failed: error " + std::to_string(GetLastError()));
    // GetModuleFileNameW returns the buffer size when it had to truncate, so only a count below
    // the size means the whole path fit.
    if (n < wide.size()) {
      wide.resize(n);
      break;
    }
    // The buffer doubles and the call repeats until the path fits.
    wide.resize(wide.size() * 2);
  }
  // The first call, given no output buffer, returns the UTF-8 byte count; the second call fills a
  // string of exactly that length.
  int len = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<size_t>(len), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), len, nullptr, nullptr);
  return utf8;
}

void SetupConsole() {
  SetConsoleOutputCP(CP_UTF8);
  SetConsoleCP(CP_UTF8);
}

bool WindowsStyleOptions() { return true; }

}  // namespace cmd::kestrav::platform
