#pragma once
// The steps of kestrav's start-up that decide something: the command line,
// the root, the feedback file and the cluster size. main.cpp runs them in
// order and does the wiring.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <variant>

#include "cmd/config/config.h"
#include "creator/message/creator.pb.h"
#include "internal/deliver/deploy/worker/package.h"
#include "kit/gerr/error.h"

namespace cmd::kestrav {

inline constexpr char kFeedbackHelp[] = "path to feedback.json, if you want to build upgrade package, use this option";

struct BuilderOptions {
  std::string FeedbackPath;  // absolute, or empty for an installation
  bool IsInstall = false;    // --_private_option_install

  ::message::Creator_Action Action() const {
    return IsInstall ? ::message::Creator_Action_install : ::message::Creator_Action_upgrade;
  }
};

// The program ends at once: `out` goes to standard output, `err` to standard
// error (as a dated stop line when `dated`).
struct Exit {
  int status = 0;
  std::string out = {};
  std::string err = {};
  bool dated = false;
};

// Parses the command line (argv[0] is the program). Help ends with status 0;
// an unknown option or a missing value with the parser's message and status
// 2; a feedback path given or missing against the action stops with status 1.
// A relative feedback path is made absolute against the current directory.
// `windowsStyle` also accepts "/f v", "/f:v" and "/?".
std::variant<BuilderOptions, Exit> loadOptions(int argc, const char* const* argv, bool windowsStyle);

// The parent of the directory holding the program: /opt/k/bin/kestrav -> /opt/k.
std::string RootOf(const std::string& executablePath);

struct Feedback {
  int64_t org = 0;
  int hostCount = 0;
  internal::deliver::deploy::worker::Packages installed;  // one per component, Version = fromVersion
};

// Reads the feedback file at `path` (empty: an installation, nothing to
// read). An unreadable file prints "get feedback error, err=<text>" and a
// malformed one "feedback format error, err=<text>" on `err`. A whole reply
// envelope is malformed, and so is a detail that is not an object with the
// texts "component", "fromVersion" and "ip".
kit::gerr::Result<Feedback> getFeedback(const std::string& path, std::ostream& err);

// The cluster size of an installation of `edition`: plenar 7, kavro 1, else none.
std::optional<int> InstallClusterSize(const std::string& edition);

// Every build talks to the release repository: its settings must be given
// ("cmdb.host is empty in conf/conf.yaml").
kit::gerr::Result<void> CheckRepositorySettings(const cmd::config::Config& config);

}  // namespace cmd::kestrav
