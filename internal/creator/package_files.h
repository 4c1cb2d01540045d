#pragma once
// The files a downloader leaves under the static directory: each package's
// archive and description under GROUP/NAME, each group's deps.yaml, and the
// removal of the old package groups before a new download. Stateless
// functions; callers serialise work on the same directory.

#include <map>
#include <string>

#include "internal/creator/package_downloader.h"
#include "kit/gerr/error.h"
#include "slog/logger.h"

namespace internal::creator {

// The package groups that a new downloader (and an offline intake) removes
// from the static directory: the deployed groups and the two bundles.
inline constexpr const char* kDownloaderClearedGroups[] = {"vesk",  "runtime",      "runtime-db",   "logic-db",
                                                           "logic", "vantrel_init", "install_agent"};

// The archive member that describes a package: NAME/main/package.conf.yaml.
std::string PackageConfMember(const std::string& name);

// Takes the description member out of the downloaded archive `file` (a
// regular file only: a link or anything else of that name is refused) and
// moves it and the archive to staticDir/GROUP/NAME. Answers where the
// archive now is. A package whose archive lacks the member fails with the
// error of moving it, and its archive stays where it was downloaded.
kit::gerr::Result<std::string> handleDownloadPkg(const slog::LoggerPtr& logger, const std::string& file,
                                                 const ComponentPackage& pkg, const std::string& staticDir);

// A value written into a deps.yaml line: not empty, and nothing that would
// end or split the flow mapping ("," "{" "}" "[" "]" ":" "#", quotes, blanks
// and control characters).
kit::gerr::Result<void> CheckDepsValue(const std::string& what, const std::string& value);

// One deps.yaml per group, "- {name: N, version: V}" per package, mode 0644;
// the first write error is returned and the remaining groups are not written.
kit::gerr::Result<void> WriteDepsFiles(const std::string& staticDir,
                                       const std::map<std::string, ComponentPackage>& packages);

// Removes the package group directories (kDownloaderClearedGroups) directly under
// `dir`; other entries, and plain files of those names, stay. A missing
// `dir` has nothing to remove; an empty name, or one that cannot be listed,
// fails.
kit::gerr::Result<void> ClearPackageGroups(const std::string& dir, slog::Logger& logger);

}  // namespace internal::creator
