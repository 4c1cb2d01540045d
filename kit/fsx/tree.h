#pragma once
// The one way the programs work on local file trees: a directory's names in
// order, a copy of a tree with its modes, a move that also crosses file
// systems, and a removal. Every error names the path that failed; a failed
// system call's is kit::fsx::PosixError's text, "<what> <path>: <strerror(errno)>",
// an entry the copy does not take is CopyOptions::refuse's.
//
// Stateless functions; callers serialise work on the same paths.

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "kit/gerr/error.h"

namespace kit::fsx {

// The entry names of `dir` ("." and ".." left out) in byte order, so that
// whatever walks them does so in the same order on every machine:
// "open <dir>: …" or "read <dir>: …".
kit::gerr::Result<std::vector<std::string>> ListDir(const std::string& dir);

struct CopyOptions {
  // Symbolic links, `from` itself included, are copied as links, as
  // "cp -a" does. Otherwise `from` is followed when it is a link, and a link
  // below it is refused.
  bool keepLinks = false;
  // The error for an entry the copy does not take (a link not kept, a
  // device, pipe or socket); `link` says it is a symbolic link. By default
  // "<path>: not a directory or regular file".
  std::function<kit::gerr::Error(const std::string& path, bool link)> refuse = nullptr;
};

// Copies `from` to `to`, with the permission bits (07777) of every entry
// (times and owners are not copied):
// - a regular file replaces what `to` names (a file, a link), written beside
//   it and renamed into place, so `to` never holds part of it;
// - a directory is created, or filled when `to` is one already (its own mode
//   then stays); its entries are copied in name order, each replacing the
//   entry of its name, and entries only `to` has stay.
// The first failure ends the copy; what was copied by then stays.
kit::gerr::Result<void> CopyTree(const std::string& from, const std::string& to, const CopyOptions& options = {});

// Moves `from` to `to` by rename(2), replacing a file there. Across file
// systems (EXDEV) `from` is copied beside `to` (CopyTree with `options`),
// renamed into place and then removed, so `to` appears whole or not at all.
// "rename <from> <to>: …" when the rename fails otherwise.
kit::gerr::Result<void> Move(const std::string& from, const std::string& to, const CopyOptions& options = {});

// Removes `path` and everything below it; nothing there is no error:
// "remove <path>: …".
kit::gerr::Result<void> RemoveAll(const std::string& path);

}  // namespace kit::fsx
