/*
 * Journals and repairs an offline intake that swaps staged entries into a working directory. The
 * journal is text: a header line, a phase line, one line per change (kind, device, inode, escaped
 * absolute target) and "end N". It is written atomically and its directory synced, then read back
 * and parsed strictly. RepairInterruptedIntake reads it and, when the phase is swapping, rolls
 * each change forward by finding the staged content through its device and inode. It then removes
 * the hidden names, the temporaries, the journal and any unpack area, and answers a one-line
 * account for the log.
 */
#include "creator/intake_journal.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <map>
#include <set>
#include <system_error>

#include "kit/fsx/fsx.h"
#include "kit/fsx/tree.h"

namespace creator {

namespace fs = std::filesystem;
using kit::gerr::Fail;
using kit::gerr::Result;

namespace {

// Every journal starts with this line; a file that does not is rejected.
constexpr std::string_view kHeader = "merix offline intake journal 1";
// StagedName and AsideName put this mark in their names, and IsIntakeName finds it anywhere in a
// name.
constexpr std::string_view kIntakeMark = ".merix-intake";
// A repair that fails names this many files at most, then how many more.
constexpr size_t kNamedFailures = 5;

// "?" appears only for a value outside the three kinds.
constexpr std::string_view KindName(IntakeChange::Kind kind) {
  switch (kind) {
    case IntakeChange::kAdd: return "add";
    case IntakeChange::kReplace: return "replace";
    case IntakeChange::kRemove: return "remove";
  }
  return "?";
}

// A path on one line: "%", control bytes and DEL as %XX.
std::string Escape(const std::string& path) {
  // "%" is escaped too, so Unescape is the exact inverse: "a\nb" becomes "a%0Ab" and "%" becomes
  // "%25". Blanks stay, because the target is the rest of its line.
  std::string out;
  for (unsigned char c : path) {
    if (c == '%' || c < 0x20 || c == 0x7f) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::optional<std::string> Unescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    unsigned value = 0;
    // Two hex digits must follow "%": a trailing "%4" is rejected.
    if (i + 3 > text.size()) return std::nullopt;
    auto [end, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
    // The end check rejects a short read such as "%4z".
    if (ec != std::errc() || end != text.data() + i + 3) return std::nullopt;
    out += static_cast<char>(value);
    i += 2;
  }
  return out;
}

// A path in a message of one line: control bytes as \xNN.
std::string Shown(const fs::path& path) {
  // Unlike Escape, "%" is kept and the form is \xNN; the result is for messages only and cannot be
  // read back.
  std::string out;
  for (unsigned char c : path.string()) {
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

fs::path JournalPath(const fs::path& wd) { return wd / std::string(kIntakeJournalName); }

template <class T>
bool ParseNumber(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The whole text must be the number; empty text, trailing characters or overflow give false.
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// The next field of `line` up to a blank; `line` keeps the rest.
std::string_view Field(std::string_view& line) {
  // "add 5 7 /a b" yields "add" and leaves "5 7 /a b"; with no blank, the whole line is the field
  // and the rest is empty.
  const size_t blank = line.find(' ');
  std::string_view field = line.substr(0, blank);
  line = blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
  return field;
}

std::optional<IntakeChange> ParseChange(std::string_view line) {
  IntakeChange change;
  const std::string_view kind = Field(line);
  if (kind == "add") {
    change.kind = IntakeChange::kAdd;
  } else if (kind == "replace") {
    change.kind = IntakeChange::kReplace;
  } else if (kind == "remove") {
    change.kind = IntakeChange::kRemove;
  } else {
    return std::nullopt;
  }
  // The device comes first, then the inode.
  if (!ParseNumber(Field(line), change.dev) || !ParseNumber(Field(line), change.ino)) return std::nullopt;
  auto target = Unescape(line);
  // Only an absolute target is accepted.
  if (!target || target->empty() || target->front() != '/') return std::nullopt;
  change.target = *target;
  return change;
}

Result<IntakeJournal> ParseJournal(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    // Every line, the last included, must end with a line feed.
    if (nl == std::string_view::npos) return Fail("it does not end with a line feed");
    lines.push_back(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
  // The minimum is a header, a phase and an end line.
  if (lines.size() < 3 || lines.front() != kHeader)
    return Fail("it does not begin with \"" + std::string(kHeader) + "\"");
  IntakeJournal journal;
  if (lines[1] == "phase staging") {
    journal.phase = IntakeJournal::kStaging;
  } else if (lines[1] == "phase swapping") {
    journal.phase = IntakeJournal::kSwapping;
  } else {
    return Fail("line 2 is not a phase");
  }
  for (size_t i = 2; i + 1 < lines.size(); ++i) {
    auto change = ParseChange(lines[i]);
    if (!change) return Fail(fmt::format("line {} is not a change", i + 1));
    journal.changes.push_back(std::move(*change));
  }
  size_t count = 0;
  std::string_view end = lines.back();
  // The last line must be exactly "end N" with N equal to the number of changes, as in "end 2" for
  // two; "end" alone or "end 2 x" fails.
  if (Field(end) != "end" || !ParseNumber(end, count) || count != journal.changes.size()) {
    return Fail("its last line does not count its changes");
  }
  return journal;
}

std::string Format(const IntakeJournal& journal) {
  // The inverse of ParseJournal: one change gives four lines, the last being "end 1".
  std::string text = std::string(kHeader) + "\n";
  text += journal.phase == IntakeJournal::kStaging ? "phase staging\n" : "phase swapping\n";
  for (const IntakeChange& c : journal.changes) {
    text += fmt::format("{} {} {} {}\n", KindName(c.kind), c.dev, c.ino, Escape(c.target.string()));
  }
  text += fmt::format("end {}\n", journal.changes.size());
  return text;
}

// What lstat says of `path`: nothing when it does not exist.
Result<std::optional<struct stat>> Look(const fs::path& path) {
  struct stat st {};
  // lstat, so a symlink is looked at itself and not followed.
  if (::lstat(path.c_str(), &st) == 0) return st;
  if (errno == ENOENT) return std::nullopt;
  return Fail(kit::fsx::PosixError("stat", Shown(path), errno));
}

Result<void> Rename(const fs::path& from, const fs::path& to) { return kit::fsx::Rename(from.string(), to.string()); }

// Whether `path` is the staged content of `c`.
Result<bool> Holds(const fs::path& path, const IntakeChange& c) {
  auto st = Look(path);
  if (!st) return std::unexpected(st.error());
  // A rename keeps device and inode, so the staged content is recognised wherever a move left it.
  return st->has_value() && (*st)->st_dev == c.dev && (*st)->st_ino == c.ino;
}

// Puts the staged content of change `index` at its target, and what the
// target held under one of the change's hidden names. Answers whether
// anything had to be moved.
Result<bool> RollForward(const IntakeChange& c, size_t index) {
  // The hidden names sit in the target's directory, so every rename stays on one filesystem.
  const fs::path staged = StagedName(c.target, index);
  const fs::path aside = AsideName(c.target, index);
  auto target = Look(c.target);
  if (!target) return std::unexpected(target.error());
  if (c.kind == IntakeChange::kRemove) {
    // The target is already gone, so the removal is done.
    if (!target->has_value()) return false;
    ::rmdir(staged.c_str());  // the empty directory that was to take its place
    // The removed entry goes to the staged name, which RemoveHiddenNames later deletes.
    if (auto moved = Rename(c.target, staged); !moved) return std::unexpected(moved.error());
    return true;
  }
  auto done = Holds(c.target, c);
  if (!done) return std::unexpected(done.error());
  // The target already holds the content: nothing to move, so a repeated repair is a no-op here.
  if (*done) return false;
  std::optional<fs::path> at;
  for (const fs::path& p : {staged, aside}) {
    auto held = Holds(p, c);
    if (!held) return std::unexpected(held.error());
    if (*held) at = p;
  }
  // The content is found nowhere, so the change cannot be completed and this is reported as a
  // failure.
  if (!at) {
    return Fail(fmt::format("{}: the package's content is neither there nor at {} or {}", Shown(c.target),
                            Shown(staged), Shown(aside)));
  }
  if (target->has_value()) {
    // What the target holds now is what the package replaces: out of the way,
    // under the hidden name that is free.
    const fs::path free = *at == staged ? aside : staged;
    if (auto moved = Rename(c.target, free); !moved) return std::unexpected(moved.error());
  }
  if (auto moved = Rename(*at, c.target); !moved) return std::unexpected(moved.error());
  return true;
}

// The hidden names of change `index`: what it replaced, or its content when
// it was undone.
Result<void> RemoveHiddenNames(const IntakeChange& c, size_t index) {
  // The first removal that fails ends the loop.
  for (const fs::path& p : {StagedName(c.target, index), AsideName(c.target, index)}) {
    if (auto removed = kit::fsx::RemoveAll(p.string()); !removed) return removed;
  }
  return {};
}

// Directory -> the names in it whose temporaries are leftovers.
using TempBases = std::map<std::string, std::set<std::string>>;

// `dir` as one spelling: cleaned, without a trailing "/".
std::string DirKey(const fs::path& dir) {
  // "/w/./d/" becomes "/w/d", so both spellings share one key and the directory is scanned once;
  // "/" is kept whole.
  std::string key = dir.lexically_normal().string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

void AddStagedNames(const std::vector<fs::path>& staged, TempBases& bases) {
  // Each staged name adds its own filename under its directory.
  for (const fs::path& p : staged) bases[DirKey(p.parent_path())].insert(p.filename().string());
}

void AddJournal(const fs::path& wd, TempBases& bases) { bases[DirKey(wd)].insert(std::string(kIntakeJournalName)); }

// Removes the temporaries of `bases`, each directory listed once; answers
// their paths.
Result<std::vector<std::string>> RemoveTemporaries(const TempBases& bases) {
  std::vector<std::string> removed;
  for (const auto& [dir, names] : bases) {
    auto gone = kit::fsx::RemoveTempLeftovers(dir, names);
    if (!gone) return std::unexpected(gone.error());
    removed.insert(removed.end(), gone->begin(), gone->end());
  }
  return removed;
}

std::vector<fs::path> StagedNames(const IntakeJournal& journal) {
  std::vector<fs::path> staged;
  for (size_t i = 0; i < journal.changes.size(); ++i) staged.push_back(StagedName(journal.changes[i].target, i));
  return staged;
}

// Removes the unpack area, when there is one; answers whether it was there.
Result<bool> RemoveUnpackArea(const fs::path& area) {
  // An empty path means no unpack area was given.
  if (area.empty()) return false;
  auto there = Look(area);
  if (!there) return std::unexpected(there.error());
  if (!there->has_value()) return false;
  if (auto removed = kit::fsx::RemoveAll(area.string()); !removed) return std::unexpected(removed.error());
  return true;
}

// The journal's temporaries among `removed`, said for the log.
void AddJournalTemporaries(const std::vector<std::string>& removed, std::vector<std::string>& said) {
  for (const std::string& path : removed) {
    // Only temporaries of the journal file are reported.
    if (!kit::fsx::IsTempOf(fs::path(path).filename().string(), kIntakeJournalName)) continue;
    said.push_back("removed " + path + ", the journal of an offline intake whose writing was cut short");
  }
}

// What the repair of `journal` did, for the log.
std::string Repaired(const IntakeJournal& journal, size_t moved, const std::string& journalPath) {
  if (journal.phase == IntakeJournal::kStaging) {
    return fmt::format(
        "an offline intake cut short before it changed the working directory was undone: its staged copies of {} "
        "entries removed (journal {})",
        journal.changes.size(), journalPath);
  }
  return fmt::format(
      "an offline intake cut short while swapping was completed: {} of its {} entries swapped in now, what they "
      "replaced removed (journal {})",
      moved, journal.changes.size(), journalPath);
}

// "A; B; C and 4 more"
std::string Summary(const std::vector<std::string>& failures) {
  std::string out;
  // With seven failures, the first five are joined by "; ", followed by " and 2 more".
  for (size_t i = 0; i < failures.size() && i < kNamedFailures; ++i) out += (i > 0 ? "; " : "") + failures[i];
  if (failures.size() > kNamedFailures) out += fmt::format(" and {} more", failures.size() - kNamedFailures);
  return out;
}

}  // namespace

fs::path StagedName(const fs::path& target, size_t index) {
  // Target "/w/bin/x" with index 3 gives "/w/bin/.merix-intake.3", and AsideName gives
  // "/w/bin/.merix-intake-old.3"; the index keeps changes in one directory apart.
  return target.parent_path() / fmt::format("{}.{}", kIntakeMark, index);
}

fs::path AsideName(const fs::path& target, size_t index) {
  return target.parent_path() / fmt::format("{}-old.{}", kIntakeMark, index);
}

Result<void> RemoveCopyLeftovers(const fs::path& wd, const std::vector<fs::path>& staged) {
  TempBases bases;
  // The journal's temporaries and those of each staged name.
  AddJournal(wd, bases);
  AddStagedNames(staged, bases);
  auto removed = RemoveTemporaries(bases);
  if (!removed) return std::unexpected(removed.error());
  return {};
}

bool IsIntakeName(std::string_view name) { return name.find(kIntakeMark) != std::string_view::npos; }

Result<void> WriteIntakeJournal(const fs::path& wd, const IntakeJournal& journal) {
  // The file is written with mode 0600. The directory is then synced, so the journal's entry is on
  // disk before the function returns.
  if (auto written = kit::fsx::WriteFileAtomic(JournalPath(wd).string(), Format(journal), 0600); !written) {
    return written;
  }
  return kit::fsx::SyncDir(wd.string());
}

Result<void> RemoveIntakeJournal(const fs::path& wd) {
  const fs::path path = JournalPath(wd);
  // A journal that is already gone counts as removed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(kit::fsx::PosixError("remove", Shown(path), errno));
  return kit::fsx::SyncDir(wd.string());
}

Result<std::optional<IntakeJournal>> ReadIntakeJournal(const fs::path& wd) {
  const fs::path path = JournalPath(wd);
  auto exists = Look(path);
  if (!exists) return std::unexpected(exists.error());
  // No journal: nothing to repair.
  if (!exists->has_value()) return std::nullopt;
  auto text = kit::fsx::ReadFile(path.string());
  if (!text) return std::unexpected(text.error());
  auto journal = ParseJournal(*text);
  // A parse error is prefixed with the journal's path.
  if (!journal) return Fail(fmt::format("{}: {}", Shown(path), journal.error().Text()));
  return *journal;
}

Result<std::optional<std::string>> RepairInterruptedIntake(const fs::path& wd, const fs::path& unpackArea) {
  const std::string journalPath = Shown(JournalPath(wd));
  auto fail = [&](const std::string& what) {
    // The whole message goes through Shown, so it stays on one line.
    return Fail(
        Shown(fmt::format("repair of an interrupted offline intake failed (journal {}): {}", journalPath, what)));
  };
  auto read = ReadIntakeJournal(wd);
  // An unreadable or malformed journal ends the repair before anything is changed.
  if (!read) return fail(read.error().Text());
  std::vector<std::string> said;
  // A journal write cut short leaves its temporary beside the journal.
  TempBases bases;
  AddJournal(wd, bases);
  if (read->has_value()) {
    const IntakeJournal& journal = **read;
    std::vector<std::string> failures;
    size_t moved = 0;
    // In the staging phase, nothing in the working directory was swapped, so only cleanup follows.
    // In the swapping phase, failures are collected, so one bad change does not stop the rest.
    if (journal.phase == IntakeJournal::kSwapping) {
      for (size_t i = 0; i < journal.changes.size(); ++i) {
        auto forward = RollForward(journal.changes[i], i);
        if (!forward) {
          failures.push_back(forward.error().Text());
        } else if (*forward) {
          ++moved;
        }
      }
    }
    // Leftovers stay while a change could not be completed: they may be all
    // that is left of it.
    if (failures.empty()) {
      for (size_t i = 0; i < journal.changes.size(); ++i) {
        if (auto removed = RemoveHiddenNames(journal.changes[i], i); !removed)
          failures.push_back(removed.error().Text());
      }
    }
    // Failures from rolling forward or from removing hidden names.
    if (!failures.empty()) return fail(Summary(failures));
    // The staged names' temporaries join the journal's.
    AddStagedNames(StagedNames(journal), bases);
    auto removed = RemoveTemporaries(bases);
    if (!removed) return fail(removed.error().Text());
    // The journal goes last, so a repair cut short before this line finds it again and can run
    // once more.
    if (auto gone = RemoveIntakeJournal(wd); !gone) return fail(gone.error().Text());
    said.push_back(Repaired(journal, moved, journalPath));
    AddJournalTemporaries(*removed, said);
  } else if (!unpackArea.empty()) {
    auto removed = RemoveTemporaries(bases);
    if (!removed) return fail(removed.error().Text());
    AddJournalTemporaries(*removed, said);
  }
  // Reached only when everything before it succeeded.
  auto area = RemoveUnpackArea(unpackArea);
  if (!area) return fail(area.error().Text());
  if (*area) said.push_back("removed " + unpackArea.string() + ", the unpack area of an offline intake cut short");
  // Nothing was done, so the caller has nothing to log.
  if (said.empty()) return std::nullopt;
  std::string text;
  for (const std::string& s : said) text += (text.empty() ? "" : "; ") + s;
  // The accounts are joined with "; " and passed through Shown to stay on one line.
  return Shown(text);
}

}  // namespace creator
