#pragma once
// The command line of vesk. Help, version and usage-error texts follow the
// wording and layout users of the tool already know, so they are written out
// here rather than produced by an option library.

#include <string>
#include <string_view>
#include <vector>

namespace cmd::vesk {

inline constexpr std::string_view kProgramName = "vesk";
inline constexpr std::string_view kVersion = "1.0";
inline constexpr std::string_view kAbout = "vantrel name service check";
inline constexpr std::string_view kCaller = "vesk.cli";

enum class Lookup { kGetService, kGetAllService };

struct Invocation {
  enum class Kind { kLookup, kHelp, kVersion, kUsageError };
  Kind kind = Kind::kUsageError;
  Lookup lookup = Lookup::kGetService;
  std::string name;  // the service name, verbatim (may be empty)
  std::string text;  // help or version text for stdout, or the usage error for stderr
};

// `args` is the whole argv; args[0] names the program (its file name shows in
// the usage line). Never fails: a bad command line is a kUsageError.
Invocation ParseArgs(const std::vector<std::string>& args);

std::string HelpText(std::string_view bin_name);

}  // namespace cmd::vesk
