#pragma once
// Small file-system helpers shared by every package: the one read and write
// loop over a descriptor (EINTR retried, short writes continued), whole-file
// reads and atomic writes with an explicit mode; every error names the file
// and carries strerror(errno).

#include <sys/types.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kit/gerr/error.h"

namespace kit::fsx {

// "<what> <path>: <strerror(errno)>"
kit::gerr::Error PosixError(std::string_view what, std::string_view path, int err);

kit::gerr::Result<std::string> ReadFile(const std::string& path);

// One read(2) of at most `size` bytes into `buf`, retried on EINTR: the count
// read, 0 at the end, or "read <path>: …". `path` names the descriptor in the
// error only (a file name, or what the descriptor is).
kit::gerr::Result<size_t> Read(int fd, char* buf, size_t size, std::string_view path);

// Reads `fd` to its end: "read <path>: …" on failure.
kit::gerr::Result<std::string> ReadAll(int fd, std::string_view path);

// Writes all of `data` to `fd`, continuing short writes and retrying EINTR:
// "write <path>: …" on failure (errno is left as the failed write set it).
kit::gerr::Result<void> WriteAll(int fd, std::string_view data, std::string_view path);

// Writes `content` to a temporary file beside `path` ("<path>.tmp.XXXXXX"),
// sets its mode, syncs it, renames it over `path` and syncs the directory:
// readers see the old or the new content, never a part, and once it returns
// the new content survives a crash. The mode is `mode` (umask does not apply)
// for a new file; over an existing one, group and others keep no more than
// they had: a wider mode of an earlier file never survives, a narrower one
// (an operator's chmod 600) is kept.
kit::gerr::Result<void> WriteFileAtomic(const std::string& path, std::string_view content, mode_t mode);

// Temporary names. Whatever is written or copied and then renamed into place
// (WriteFileAtomic, CopyTree, Move) is first made under "<path>.tmp.XXXXXX"
// beside its target, XXXXXX being mkstemp's six characters. These functions
// are the one place that knows the name: writers take the template, and
// RemoveTempLeftovers finds what a crash left.

// The mkstemp/mkdtemp template of a temporary beside `path`.
std::string TempTemplate(const std::string& path);

// Whether `name`, an entry name (no slash), is a temporary made beside the
// entry `base` of the same directory.
bool IsTempOf(std::string_view name, std::string_view base);

// Removes the temporaries (files, or directories a copy was filling) that
// writes and copies to the entries `bases` of `dir` left when a crash ended
// them, and answers their paths. `dir` is listed once, whatever the number of
// bases; a missing `dir` has none. The first failure to remove one is
// returned ("remove <path>: …").
kit::gerr::Result<std::vector<std::string>> RemoveTempLeftovers(const std::string& dir,
                                                                const std::set<std::string>& bases);

// RemoveTempLeftovers for the one file `path`.
kit::gerr::Result<void> RemoveAtomicLeftovers(const std::string& path);

// rename(2): "rename <from> <to>: …".
kit::gerr::Result<void> Rename(const std::string& from, const std::string& to);

// Exchanges `a` and `b` atomically (renameat2 with RENAME_EXCHANGE): true
// when done, false when the file system cannot exchange (nothing changed
// then), "exchange <a> <b>: …" on any other failure.
kit::gerr::Result<bool> Exchange(const std::string& a, const std::string& b);

// Syncs the directory `path`, so that the names created, renamed or removed
// in it last through a crash: "sync <path>: …" on failure.
kit::gerr::Result<void> SyncDir(const std::string& path);

// Creates the directory and its parents; each directory created gets `mode`.
kit::gerr::Result<void> MakeDirs(const std::string& path, mode_t mode);

// The same, each directory created with `mode` less the process's
// file-creation mask (umask), as mkdir(2) and `mkdir -p` give it.
kit::gerr::Result<void> MakeDirsMasked(const std::string& path, mode_t mode);

// `path` made absolute against the working directory and cleaned, symbolic
// links resolved as far as it exists.
std::string ResolvedPath(const std::string& path);

// Checks a configured directory that the program empties or removes things
// from: refused when it is empty ("empty"), the root directory ("<dir> is the
// root directory") or the working directory or one of its parents ("<dir> is
// the working directory or one of its parents"), <dir> as given, cleaned.
kit::gerr::Result<void> CheckRemovableDir(const std::string& dir);

}  // namespace kit::fsx
