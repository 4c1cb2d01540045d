#pragma once
// A node of a run's dependency graph: one component to deploy and the
// components it waits for.

#include <memory>
#include <string>
#include <vector>

namespace internal::deliver::deploy {

struct Component;
using ComponentPtr = std::shared_ptr<Component>;

// An edge to a node this one waits for. The node is held weakly so that a
// cycle of dependencies (a faulty package set) does not keep its nodes alive;
// the name stays readable when the node is gone.
struct ComponentDependency {
  std::string ComponentName;
  std::weak_ptr<Component> Node;
};

struct Component {
  std::string ComponentName;   // python_linux is "python", console-private is "console"
  std::string ComponentGroup;  // the deploy group it is deployed in
  std::string Version;
  std::string InstallPath;
  std::string TarPath;  // the package archive, relative to the remote working directory
  std::vector<std::string> ServiceNames;
  std::vector<ComponentDependency> Dependencies;  // never two with the same name

  bool HasDependency(const std::string& name) const;
};

}  // namespace internal::deliver::deploy
