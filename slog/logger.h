#pragma once
// The levelled logger every part of merixd and kestrav logs through.
//
//   logger->Info("copied ", n, " files");        // values joined (see Join)
//   logger->Infof("host {} failed: {}", ip, err); // fmt-style format
//
// The caller's file and line are taken where the call is written (the first
// argument captures std::source_location), so entries name the code that
// logged, never this header. Fatal* ends the process with status 1 and Panic*
// throws PanicError, both even when the configured level drops the entry.
//
// A Logger may be used from any number of threads at once; WithField returns a
// new logger and never changes the one it is called on.

#include <fmt/format.h>

#include <concepts>
#include <memory>
#include <nlohmann/json.hpp>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include "kit/gerr/error.h"

namespace slog {

enum class Level { kDebug, kInfo, kWarn, kError, kDPanic, kPanic, kFatal };

// The fault raised by Panic and Panicf; it carries the message.
class PanicError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A text argument together with the place the log call was written.
struct TextAt {
  template <class S>
  requires std::convertible_to<const S&, std::string_view> TextAt(
      const S& s, std::source_location where = std::source_location::current())  // NOLINT
      : text(s), where(where) {}
  std::string_view text;
  std::source_location where;
};

namespace detail {
template <class T>
inline constexpr bool kIsText = std::is_convertible_v<const std::decay_t<T>&, std::string_view>;

template <class T>
void AppendValue(std::string& out, const T& value) {
  if constexpr (kIsText<T>) {
    out += std::string_view(value);
  } else if constexpr (std::is_same_v<std::decay_t<T>, kit::gerr::Error>) {
    out += value.Text();
  } else if constexpr (std::is_same_v<std::decay_t<T>, bool>) {
    out += value ? "true" : "false";
  } else {
    out += fmt::format("{}", value);
  }
}
}  // namespace detail

// The values' text forms one after another, with one blank between two
// neighbours only when neither of them is a text: Join("a", 1, 2, "b") == "a1 2b".
template <class... A>
std::string Join(const A&... values) {
  std::string out;
  bool first = true;
  bool previous_is_text = false;
  auto add = [&](const auto& v) {
    constexpr bool is_text = detail::kIsText<decltype(v)>;
    if (!first && !is_text && !previous_is_text) out += ' ';
    detail::AppendValue(out, v);
    first = false;
    previous_is_text = is_text;
  };
  (add(values), ...);
  return out;
}

// A format with no values is written unchanged; an empty format with values
// is written as Join would; otherwise fmt-style formatting.
template <class... A>
std::string Format(std::string_view format, const A&... values) {
  if constexpr (sizeof...(A) == 0) {
    return std::string(format);
  } else {
    if (format.empty()) return Join(values...);
    try {
      return fmt::format(fmt::runtime(format), values...);
    } catch (const fmt::format_error&) {
      return std::string(format) + " " + Join(values...);
    }
  }
}

class Logger {
 public:
  virtual ~Logger() = default;

  template <class... A>
  void Debug(TextAt first, const A&... rest) {
    Emit(Level::kDebug, first.where, [&] { return Join(first.text, rest...); });
  }
  template <class... A>
  void Debugf(TextAt format, const A&... v) {
    Emit(Level::kDebug, format.where, [&] { return Format(format.text, v...); });
  }
  template <class... A>
  void Error(TextAt first, const A&... rest) {
    Emit(Level::kError, first.where, [&] { return Join(first.text, rest...); });
  }
  template <class... A>
  void Errorf(TextAt format, const A&... v) {
    Emit(Level::kError, format.where, [&] { return Format(format.text, v...); });
  }
  template <class... A>
  [[noreturn]] void Fatal(TextAt first, const A&... rest) {
    Die(Level::kFatal, first.where, Join(first.text, rest...));
  }
  template <class... A>
  [[noreturn]] void Fatalf(TextAt format, const A&... v) {
    Die(Level::kFatal, format.where, Format(format.text, v...));
  }
  template <class... A>
  void Info(TextAt first, const A&... rest) {
    Emit(Level::kInfo, first.where, [&] { return Join(first.text, rest...); });
  }
  template <class... A>
  void Infof(TextAt format, const A&... v) {
    Emit(Level::kInfo, format.where, [&] { return Format(format.text, v...); });
  }
  template <class... A>
  [[noreturn]] void Panic(TextAt first, const A&... rest) {
    Die(Level::kPanic, first.where, Join(first.text, rest...));
  }
  template <class... A>
  [[noreturn]] void Panicf(TextAt format, const A&... v) {
    Die(Level::kPanic, format.where, Format(format.text, v...));
  }
  template <class... A>
  void Warn(TextAt first, const A&... rest) {
    Emit(Level::kWarn, first.where, [&] { return Join(first.text, rest...); });
  }
  template <class... A>
  void Warnf(TextAt format, const A&... v) {
    Emit(Level::kWarn, format.where, [&] { return Format(format.text, v...); });
  }

  // Writes out buffered entries.
  virtual kit::gerr::Result<void> Flush() = 0;
  // A new logger that adds the pair to every entry it writes.
  virtual std::shared_ptr<Logger> WithField(std::string key, nlohmann::ordered_json value) const = 0;
  // Whether entries of this level are written.
  virtual bool Enabled(Level level) const = 0;

 protected:
  // Writes one entry; called only for enabled levels.
  virtual void Write(Level level, const std::source_location& where, std::string_view message) = 0;

 private:
  template <class MakeMessage>
  void Emit(Level level, const std::source_location& where, MakeMessage&& make) {
    if (Enabled(level)) Write(level, where, make());
  }
  [[noreturn]] void Die(Level level, const std::source_location& where, const std::string& message);
};

using LoggerPtr = std::shared_ptr<Logger>;

// A logger that writes nothing (Fatal and Panic still end the process / throw).
LoggerPtr NewNop();

}  // namespace slog
