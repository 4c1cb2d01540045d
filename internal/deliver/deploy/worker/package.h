#pragma once
// One component package and the rows of its dependency lists, as described by
// the package's package.conf.yaml and placed by a run. Plain values; a run
// shares them through Packages (a list of shared references).

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/config/fields.h"
#include "kit/gerr/error.h"

namespace internal::deliver::deploy::worker {

// The edition a dependency row counts for when it names none.
inline constexpr std::string_view kDefaultEdition = "plenar";

struct Service {
  std::string Name;  // name
  int Port = 0;      // port

  bool operator==(const Service&) const = default;
};

struct Dependency {
  std::string Name;                   // name: component name depended on
  bool LocalDeploy = false;           // local_deploy: true orders the named component first; false only checks it
  std::string Version;                // version: semantic-version constraint, empty accepts any
  std::vector<std::string> Editions;  // editions the row counts for; never empty once read

  bool operator==(const Dependency&) const = default;
};

struct StartDependency {
  std::string Name;                   // name: a service another component lists in its service_list
  std::vector<std::string> Editions;  // editions: as for Dependency

  bool operator==(const StartDependency&) const = default;
};

// An empty edition list becomes {"plenar"}, as in the file readers.
Dependency NewDependency(std::string name, bool localDeploy, std::string version, std::vector<std::string> editions);
StartDependency NewStartDependency(std::string name, std::vector<std::string> editions);

struct Package {
  std::string Name;                                // directory name under the group = release package name
  std::vector<Service> ServiceList;                // service_list
  std::string InstallPath;                         // install_path; default /usr/local/vantrel/<component name>
  std::vector<std::string> IpList;                 // hosts the package goes to, filled when a run places it
  std::string Group;                               // group directory holding the package
  std::string Version;                             // from the group's deps.yaml; empty when it lacks the package
  bool IsStarted = false;                          // from the hosts' inventory reports
  std::vector<Dependency> Dependencies;            // dependencies
  std::vector<StartDependency> StartDependencies;  // start_dependencies
};

using PackagePtr = std::shared_ptr<Package>;

// A list of packages; names are compared exactly ("console" does not find
// "console-private").
class Packages : public std::vector<PackagePtr> {
 public:
  using std::vector<PackagePtr>::vector;
  bool HasPkg(std::string_view name) const;
  // The first package of that name, or null.
  PackagePtr FindPkg(std::string_view name) const;
};

// The hosts, the dependency graph and the default install path know two
// packages by other names: "console-private" is "console" and "python_linux"
// is "python". Every other name is the same on both sides.
std::string ComponentName(std::string_view packageName);
std::string PackageName(std::string_view componentName);

// /usr/local/vantrel joined with the component name of the package.
std::string DefaultInstallPath(std::string_view packageName);

// Reads one package.conf.yaml: "read vantrel config failed, <error>" when it
// cannot be read, "parse vantrel yaml failed, <error>" when it cannot be
// decoded. Name, Group and Version are set from the arguments; an empty
// install_path gets the default.
kit::gerr::Result<Package> ParsePackage(const std::string& file, std::string name, std::string group,
                                        std::string version);

// Decoding of package.conf.yaml and its rows (layering rules of kit/config).
// local_deploy is read from its text, whatever its YAML type: 1 t T TRUE true
// True are true, 0 f F FALSE false False are false, empty is false, anything
// else (yes, on, ...) is an error.
kit::gerr::Result<void> ApplyYaml(kit::config::Fields& f, Package& package);
kit::gerr::Result<void> ApplyYaml(kit::config::Fields& f, Service& service);
kit::gerr::Result<void> ApplyYaml(kit::config::Fields& f, Dependency& dependency);
kit::gerr::Result<void> ApplyYaml(kit::config::Fields& f, StartDependency& dependency);

}  // namespace internal::deliver::deploy::worker
