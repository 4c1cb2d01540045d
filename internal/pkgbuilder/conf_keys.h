#pragma once
// The repository key pair stays on the builder: a configuration file copied
// into an offline package has `cmdb.access_key` and `cmdb.secret_key` set to
// "" and every other byte as it was.

#include <string>
#include <string_view>

#include "kit/gerr/error.h"

namespace internal::pkgbuilder {

// The configuration files of a conf directory whose keys are emptied.
inline constexpr std::string_view kConfigFileNames[] = {"conf.default.yaml", "conf.yaml"};

// `yaml` with the values of the two keys under the top-level `cmdb` map
// replaced by "". A form the line editor cannot change safely (flow style, a
// multi-line value, an alias) fails, so that a key is never shipped by
// accident: the result must parse, must hold the keys empty, and must not
// contain the original values anywhere.
kit::gerr::Result<std::string> EmptyRepositoryKeys(std::string_view yaml);

}  // namespace internal::pkgbuilder
