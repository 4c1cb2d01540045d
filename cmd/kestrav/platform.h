#pragma once
// What kestrav needs from the operating system beyond portable C++: the full
// path of the running program, the console set-up and whether options may
// also be written in the Windows form ("/f value", "/f:value"). One file per
// system implements it: platform_posix.cpp here, platform_windows.cpp on
// Windows (built only there).

#include <string>

#include "kit/gerr/error.h"

namespace cmd::kestrav::platform {

// The full path of the running executable.
kit::gerr::Result<std::string> ExecutablePath();

// Prepares the console for UTF-8 output (the full-width colon of the
// success line, Chinese texts); nothing to do where the console is UTF-8.
void SetupConsole();

// Whether the option parser also accepts "/f value", "/f:value" and "/?".
// Only on Windows: elsewhere an absolute path given as a stray argument
// would be read as an option.
bool WindowsStyleOptions();

}  // namespace cmd::kestrav::platform
