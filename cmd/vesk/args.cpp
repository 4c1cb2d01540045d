/*
 * Turns argv into an Invocation: help or version text, a usage error, or a lookup of one service
 * name. Parser::Run walks the arguments once, passing long forms to LongArg and short ones to
 * ShortArgs; both record a known option through Occur, which counts it, keeps its first value and
 * may leave it waiting for the next argument. Help, version and unknown arguments stop the walk at
 * once. Otherwise Validate checks the totals, and UsageError writes any problem with a usage line
 * of the options met so far.
 */
#include "cmd/vesk/args.h"

#include <algorithm>
#include <array>
#include <optional>

#include "vesk_sdk/common/utf8.h"

namespace cmd::vesk {
namespace {

constexpr std::string_view kValueName = "service name";

struct OptionSpec {
  Lookup lookup;
  char short_name;
  std::string_view long_name;
  std::string_view help;
};

// In help order: the options are listed by name.
constexpr std::array<OptionSpec, 2> kOptions{{
    {Lookup::kGetAllService, 'a', "get_all_service", "get all service by name"},
    {Lookup::kGetService, 's', "get_service", "get one service by name"},
}};

std::string Display(const OptionSpec& o) {
  return "--" + std::string(o.long_name) + " <" + std::string(kValueName) + ">";
}

// File name after the last '/', e.g. "/opt/bin/vesk" gives "vesk"; an empty argv0, or one ending
// in '/', falls back to kProgramName.
std::string BinName(const std::string& argv0) {
  const auto slash = argv0.find_last_of('/');
  std::string base = slash == std::string::npos ? argv0 : argv0.substr(slash + 1);
  return base.empty() ? std::string(kProgramName) : base;
}

// Bytes of the character starting at `i` (1 for a byte that does not start a
// well-formed sequence), so that an unknown short option is named whole.
std::size_t Utf8SequenceLength(const std::string& s, std::size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  const std::size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  // A run cut off by the end of the string, or rejected by IsValidUtf8, shrinks to one byte; e.g.
  // in "-é" the bytes 0xC3 0xA9 give 2, so the error shows "-é" whole.
  if (len == 1 || i + len > s.size() || !vesk_sdk::common::IsValidUtf8(std::string_view(s).substr(i, len))) return 1;
  return len;
}

// Jaro-Winkler similarity, for suggesting the option a misspelt one meant.
double JaroWinkler(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  // Match window is half the longer length minus one, e.g. lengths 15 and 11 give 6; the floor of
  // 1 stops 1/2 = 0 from wrapping the unsigned subtraction.
  const std::size_t window = std::max<std::size_t>(std::max(a.size(), b.size()) / 2, 1) - 1;
  std::vector<bool> a_match(a.size()), b_match(b.size());
  std::size_t matches = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::size_t lo = i > window ? i - window : 0;
    const std::size_t hi = std::min(i + window + 1, b.size());
    for (std::size_t j = lo; j < hi; ++j) {
      if (!b_match[j] && a[i] == b[j]) {
        a_match[i] = b_match[j] = true;
        ++matches;
        break;
      }
    }
  }
  if (matches == 0) return 0.0;
  std::size_t transpositions = 0;
  // Pairs the i-th matched character of `a` with the i-th of `b`; both sides hold `matches` marks,
  // so `j` never runs past `b`. Each unequal pair counts, and the formula halves the count.
  for (std::size_t i = 0, j = 0; i < a.size(); ++i) {
    if (!a_match[i]) continue;
    while (!b_match[j]) ++j;
    if (a[i] != b[j]) ++transpositions;
    ++j;
  }
  const double m = static_cast<double>(matches);
  const double jaro = (m / a.size() + m / b.size() + (m - transpositions / 2.0) / m) / 3.0;
  std::size_t prefix = 0;
  while (prefix < 4 && prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
  // Winkler boost: up to four equal leading characters each add 0.1 of the remaining gap; e.g.
  // "get_servce" against "get_service" has 10 matches and no transpositions, Jaro about 0.970,
  // prefix 4, score about 0.982.
  return jaro + prefix * 0.1 * (1.0 - jaro);
}

// State of one pass over the arguments; `args_` is a reference, so the vector must outlive the
// parser, as it does inside ParseArgs.
class Parser {
 public:
  explicit Parser(const std::vector<std::string>& args) : args_(args), bin_(BinName(args.empty() ? "" : args[0])) {}
  Invocation Run();

 private:
  struct Seen {
    int occurrences = 0;
    std::optional<std::string> value;  // the first value given
  };

  Invocation UsageError(const std::string& problem) const;
  Invocation Unknown(const std::string& arg, const std::string& suggestion);
  std::optional<Invocation> LongArg(const std::string& arg);
  std::optional<Invocation> ShortArgs(const std::string& arg);
  void Occur(const OptionSpec& o, std::optional<std::string> value);
  std::optional<Invocation> Validate();
  Seen& seen(const OptionSpec& o) { return o.lookup == Lookup::kGetService ? service_ : all_; }

  const std::vector<std::string>& args_;
  std::string bin_;
  Seen service_, all_;
  std::vector<const OptionSpec*> used_;  // in the order given, for the usage line
  const OptionSpec* pending_ = nullptr;  // waiting for its value in the next argument
};

// The usage line lists the options met, in first-appearance order, or " [OPTIONS]" when there were
// none; e.g. "vesk --get_service <service name>".
Invocation Parser::UsageError(const std::string& problem) const {
  std::string usage = bin_;
  if (used_.empty()) usage += " [OPTIONS]";
  for (const auto* o : used_) usage += " " + Display(*o);
  Invocation inv;
  inv.kind = Invocation::Kind::kUsageError;
  inv.text = "error: " + problem + "\n\nUSAGE:\n    " + usage + "\n\nFor more information try --help\n";
  return inv;
}

Invocation Parser::Unknown(const std::string& arg, const std::string& suggestion) {
  std::string problem = "Found argument '" + arg + "' which wasn't expected, or isn't valid in this context";
  if (!suggestion.empty()) problem += "\nDid you mean '--" + suggestion + "'?";
  return UsageError(problem);
}

// Only the first appearance joins `used_`, and a value already kept is never replaced. Moving from
// `value` leaves the optional engaged, so the last line still sees that a value arrived and clears
// `pending_`; without one, the option waits for the next argument.
void Parser::Occur(const OptionSpec& o, std::optional<std::string> value) {
  Seen& s = seen(o);
  if (s.occurrences++ == 0) used_.push_back(&o);
  if (value && !s.value) s.value = std::move(value);
  pending_ = value ? nullptr : &o;
}

std::optional<Invocation> Parser::LongArg(const std::string& arg) {
  // Splits at the first '=': "--get_service=a=b" gives the name get_service and the value "a=b".
  // "--get_service=" gives a present but empty value, which does not wait for the next argument.
  const std::string body = arg.substr(2);
  const auto eq = body.find('=');
  const std::string name = body.substr(0, eq);
  std::optional<std::string> value;
  if (eq != std::string::npos) value = body.substr(eq + 1);
  // A value attached to a flag ("--help=x") is ignored, as for "-hx".
  if (name == "help") return Invocation{Invocation::Kind::kHelp, {}, {}, HelpText(bin_)};
  if (name == "version") {
    return Invocation{
        Invocation::Kind::kVersion, {}, {}, std::string(kProgramName) + " " + std::string(kVersion) + "\n"};
  }
  for (const auto& o : kOptions) {
    if (name == o.long_name) {
      Occur(o, std::move(value));
      return std::nullopt;
    }
  }
  // Suggest the closest long name, counting the suggestion as given so that
  // the usage line shows it.
  std::string best;
  // Only a candidate scoring above 0.8 is suggested, and the highest one wins; a tie keeps the
  // earlier candidate because the comparison is strict.
  double best_score = 0.8;
  for (std::string_view candidate : {"get_all_service", "get_service", "help", "version"}) {
    const double score = JaroWinkler(name, candidate);
    if (score > best_score) {
      best_score = score;
      best = candidate;
    }
  }
  for (const auto& o : kOptions) {
    if (best == o.long_name && seen(o).occurrences == 0) used_.push_back(&o);
  }
  return Unknown("--" + name, best);
}

std::optional<Invocation> Parser::ShortArgs(const std::string& arg) {
  // Every branch returns on the first letter, so a cluster carries one option letter and the rest
  // of the argument is data, never more options: "-as" is -a with the value "s".
  for (std::size_t i = 1; i < arg.size(); ++i) {
    const char c = arg[i];
    if (c == 'h') return Invocation{Invocation::Kind::kHelp, {}, {}, HelpText(bin_)};
    if (c == 'V') {
      return Invocation{
          Invocation::Kind::kVersion, {}, {}, std::string(kProgramName) + " " + std::string(kVersion) + "\n"};
    }
    const auto* o =
        std::find_if(kOptions.begin(), kOptions.end(), [c](const OptionSpec& s) { return s.short_name == c; });
    if (o == kOptions.end()) return Unknown("-" + arg.substr(i, Utf8SequenceLength(arg, i)), "");
    // The rest of the argument is the value ("-sapi", "-s=api"); none: the next argument.
    std::string rest = arg.substr(i + 1);
    // "-s=" strips the '=' and gives an empty value that is present, whereas "-s" alone leaves the
    // option waiting.
    const bool had_eq = rest.starts_with('=');
    if (had_eq) rest.erase(0, 1);
    Occur(*o, rest.empty() && !had_eq ? std::nullopt : std::optional<std::string>(rest));
    return std::nullopt;
  }
  return std::nullopt;
}

Invocation Parser::Run() {
  bool only_values = false;  // after "--"
  for (std::size_t i = 1; i < args_.size(); ++i) {
    const std::string& arg = args_[i];
    const bool new_arg = !only_values && arg.size() > 1 && arg[0] == '-';
    if (pending_ != nullptr && !new_arg) {
      seen(*pending_).value = arg;
      pending_ = nullptr;
      continue;
    }
    // An option that arrives while another still waits ends that wait; the earlier option is left
    // without a value for Validate to catch.
    pending_ = nullptr;
    std::optional<Invocation> done;
    if (!new_arg) {
      done = Unknown(arg, "");
    } else if (arg == "--") {
      only_values = true;
    } else if (arg.starts_with("--")) {
      done = LongArg(arg);
    } else {
      done = ShortArgs(arg);
    }
    // Help, version or an unknown argument ends the walk at once and later arguments are never
    // looked at, so "-h --bogus" prints help.
    if (done) return *done;
  }
  if (auto error = Validate()) return *error;
  Invocation inv;
  inv.kind = Invocation::Kind::kLookup;
  // --get_service wins whenever it was given, even with an empty value.
  inv.lookup = service_.value ? Lookup::kGetService : Lookup::kGetAllService;
  // Past Validate exactly one option was given, once and with a value, so whichever optional is
  // dereferenced here holds one.
  inv.name = service_.value ? *service_.value : *all_.value;
  return inv;
}

std::optional<Invocation> Parser::Validate() {
  const std::string no_value = "' requires a value but none was supplied";
  if (pending_ != nullptr) return UsageError("The argument '" + Display(*pending_) + no_value);
  if (service_.occurrences > 0 && all_.occurrences > 0) {
    // `used_` holds both options here, in first-appearance order, so "-a x -s y" names
    // --get_all_service first and --get_service second.
    return UsageError("The argument '" + Display(*used_[0]) + "' cannot be used with '" + Display(*used_[1]) + "'");
  }
  for (const auto* o : used_) {
    if (seen(*o).occurrences > 1) {
      return UsageError("The argument '" + Display(*o) +
                        "' was provided more than once, but cannot be used multiple times");
    }
    if (!seen(*o).value) return UsageError("The argument '" + Display(*o) + no_value);
    if (!vesk_sdk::common::IsValidUtf8(*seen(*o).value)) {
      return UsageError("Invalid UTF-8 was detected in one or more arguments");
    }
  }
  // No option was given at all; the message names get_service before get_all_service, the reverse
  // of the table order.
  if (used_.empty()) {
    return UsageError("The following required arguments were not provided:\n    " + Display(kOptions[1]) + " or " +
                      Display(kOptions[0]));
  }
  return std::nullopt;
}

// Entries of one help section, aligned on the longest entry plus four spaces.
std::string Section(const std::vector<std::pair<std::string, std::string_view>>& entries) {
  std::size_t width = 0;
  for (const auto& [left, help] : entries) width = std::max(width, left.size());
  std::string out;
  for (const auto& [left, help] : entries) {
    // Pads each left column to the widest entry plus four, e.g. "-h, --help" (10) beside "-V,
    // --version" (13) gets 7 spaces.
    out += "    " + left + std::string(width - left.size() + 4, ' ') + std::string(help) + "\n";
  }
  return out;
}

}  // namespace

Invocation ParseArgs(const std::vector<std::string>& args) { return Parser(args).Run(); }

std::string HelpText(std::string_view bin_name) {
  std::vector<std::pair<std::string, std::string_view>> options;
  for (const auto& o : kOptions) {
    options.emplace_back("-" + std::string(1, o.short_name) + ", " + Display(o), o.help);
  }
  return std::string(kProgramName) + " " + std::string(kVersion) + "\n" + std::string(kAbout) + "\n\nUSAGE:\n    " +
         std::string(bin_name) + " [OPTIONS]\n\nFLAGS:\n" +
         Section({{"-h, --help", "Prints help information"}, {"-V, --version", "Prints version information"}}) +
         "\nOPTIONS:\n" + Section(options);
}

}  // namespace cmd::vesk
