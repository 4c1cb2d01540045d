#pragma once
// The record of intent of an offline intake's staged copy (staged_copy.h),
// and the repair of an intake that a kill cut short.
//
// The copy keeps a journal in the working directory (kIntakeJournalName),
// written atomically and synced: before it stages anything (phase staging,
// the changes it is about to make) and again once everything is staged and
// before the first swap (phase swapping, with the identity of each staged
// file or directory). The journal goes once the copy has ended and its
// leftovers are gone.
//
// The repair, at start-up, reads the journal and
//   - in phase staging undoes the intake: the working directory was not
//     touched yet, so removing the staged names is all there is to do;
//   - in phase swapping completes it: every change not swapped yet is
//     swapped, then the leftovers (what was replaced) are removed.
// Forward is the direction that is always possible once swapping began: the
// package's content was staged whole before the journal said swapping, and
// nothing removes it while the journal says so, whereas what the package
// replaces is removed by the copy's last step, so going back can have
// nothing left to go back to. Each change is found by where its staged
// content is now (by its device and inode), so a repair cut short is simply
// repaired again.
//
// Not thread-safe: one copy or repair at a time on a working directory.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/gerr/error.h"

namespace creator {

// The journal's name in the working directory.
inline constexpr std::string_view kIntakeJournalName = ".merix-intake.journal";

// One change of the copy to the working directory.
struct IntakeChange {
  enum Kind {
    kAdd,      // target is missing; the staged content becomes it
    kReplace,  // target is replaced whole by the staged content
    kRemove,   // target goes; an empty staged directory takes its place
  };
  Kind kind = kAdd;
  std::filesystem::path target;  // absolute
  // The staged content's identity (kAdd, kReplace; phase swapping only).
  dev_t dev = 0;
  ino_t ino = 0;
};

struct IntakeJournal {
  enum Phase { kStaging, kSwapping };
  Phase phase = kStaging;
  std::vector<IntakeChange> changes;
};

// The hidden names beside the target of change `index`: where its content is
// staged (and what it replaces ends up), and where an exchange without
// RENAME_EXCHANGE parks the target. Short whatever the target's name, so a
// name of any length the file system allows can be staged.
std::filesystem::path StagedName(const std::filesystem::path& target, size_t index);
std::filesystem::path AsideName(const std::filesystem::path& target, size_t index);

// Removes what writes cut short left beside the staged names `staged` of an
// intake in `wd` and beside its journal: the temporaries that kit::fsx's
// copies and atomic writes make before they rename into place. Each directory
// is listed once, however many names it holds. Nothing there, or no
// directory, is no error.
kit::gerr::Result<void> RemoveCopyLeftovers(const std::filesystem::path& wd,
                                            const std::vector<std::filesystem::path>& staged);

// A name the intake keeps for its staging and its journal (it holds
// ".merix-intake"): a package may not bring one.
bool IsIntakeName(std::string_view name);

kit::gerr::Result<void> WriteIntakeJournal(const std::filesystem::path& wd, const IntakeJournal& journal);
// Removes the journal (a missing one is no error) and syncs the directory.
kit::gerr::Result<void> RemoveIntakeJournal(const std::filesystem::path& wd);
// The journal in `wd`; nothing when there is none.
kit::gerr::Result<std::optional<IntakeJournal>> ReadIntakeJournal(const std::filesystem::path& wd);

// Repairs an intake cut short in `wd` as described above, and removes what a
// kill at any point leaves besides: the temporary of a journal write cut
// short, and the unpack area `unpackArea`. The start-up passes the unpack
// area, when no intake can be running; an intake that repairs its
// predecessor passes none, and then, when there is no journal, leaves the
// journal's temporaries to its own sweep (RemoveCopyLeftovers), so that it
// lists the working directory once. Cost: each directory that holds a change
// is listed once. Answers what it did (for the log), nothing when there was
// nothing to do; a failure names the journal and the files it could not put
// right, on one line.
kit::gerr::Result<std::optional<std::string>> RepairInterruptedIntake(const std::filesystem::path& wd,
                                                                      const std::filesystem::path& unpackArea = {});

}  // namespace creator
