#pragma once
// The copy of an unpacked offline package over the working directory as one
// change: everything the package adds or replaces is first written beside its
// target, under a short hidden name (".merix-intake.N") in the target's own
// directory, so on the target's file system; only when all of it is there is
// each swapped in by a rename. A failure while staging removes what was
// staged; a failure while swapping swaps back what was swapped. Either way the
// working directory is left as it was. A kill on the way is put right at the
// next start of the service from the copy's journal (intake_journal.h); a
// journal left by an earlier copy is put right before a copy begins.
//
// Names holding ".merix-intake" are the copy's own: a package that brings one,
// at any depth, is refused before anything is written.
//
// What the copy does, entry by entry: a file replaces the file of the same
// name; a directory fills the directory of the same name; what is missing is
// added; a package directory where the working directory has a file (or the
// reverse) fails the copy. The package groups are the exception: a group
// directory is replaced whole, and a group the package lacks is removed.
//
// Not thread-safe: the caller runs one copy at a time on a working directory.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "slog/logger.h"

namespace creator {

struct StagedCopyFailure {
  std::string out;  // what became of the working directory
  std::string err;  // what failed
};

struct StagedCopyRequest {
  std::filesystem::path top;       // the package's top directory
  std::vector<std::string> names;  // the entries of `top` to copy
  std::filesystem::path wd;        // the working directory (absolute)
  // The package group directories in place now. One that lies in
  // wd/static is replaced whole by the package's static entry of its name,
  // or removed when the package has none; one elsewhere is removed.
  std::vector<std::filesystem::path> groupDirs;
  // Tests: called before each step that changes the file system (a test
  // ends its process there to stand for a kill).
  std::function<void()> beforeStep = nullptr;
  // Tests: exchanges by three renames, as on a file system without
  // RENAME_EXCHANGE.
  bool exchangeByRenames = false;
};

// Copies as described above; `logger` gets the clean-up failures that do not
// fail the copy.
std::expected<void, StagedCopyFailure> StagedCopy(const StagedCopyRequest& request, slog::Logger& logger);

}  // namespace creator
