#pragma once
// Packing of a staging directory into an offline package archive: a
// gzip-compressed tar (restricted pax: ustar headers, pax extended headers
// only where a name or size needs them) at zlib's default compression level.
//
// Entries: the directory itself and every directory and regular file below
// it, depth first with the names of each directory in byte order; names are
// relative, start with the directory's own name, use "/" and end with "/" for
// directories. Each entry keeps its permission bits and modification time.
// Anything else (a symbolic link, a device, a pipe) fails the packing: the
// reader of the format takes only directories and regular files.
//
// The tar stream is deflated in blocks on every processor (ParallelGzip), so
// reading the files and compressing them overlap and packing runs at the
// speed of the disk rather than of one deflate stream.

#include <string>

#include "kit/gerr/error.h"

namespace internal::pkgbuilder {

// Writes `dir` to a new file `archivePath`, mode 0600 (readable by its owner
// only); an existing file of that name fails the call and is left untouched.
// On failure the partial archive is removed.
kit::gerr::Result<void> PackDir(const std::string& dir, const std::string& archivePath);

}  // namespace internal::pkgbuilder
