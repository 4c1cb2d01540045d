#pragma once
// The check of an offline package's YAML before the intake copies it: every
// file that a later stage reads from what the package brings is parsed and
// decoded as that stage does, with the same parser and decoders, so that a
// package whose layout, new components, group versions or package
// descriptions cannot be read is refused before anything is swapped in, with
// the file and the line named, instead of failing later under another text.
//
// What is checked, under the package's top directory:
//   conf/new_components.yaml and conf/cluster-<n>.yaml (the layouts);
//   static/<group>/deps.yaml of each group a deployment reads, and, in a
//   group with one, each static/<group>/<package>/package.conf.yaml.
//
// Stateless; reads only.

#include <string>

#include "kit/gerr/error.h"

namespace creator {

// Checks the package whose top directory is `top`. A failure's text names the
// file relative to `top` and, where the parser or decoder knows it, the line:
// "static/logic/deps.yaml: line 2: key \"name\" given twice (first at line 1)".
kit::gerr::Result<void> CheckPackageYaml(const std::string& top);

}  // namespace creator
