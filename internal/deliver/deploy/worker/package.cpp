#include "internal/deliver/deploy/worker/package.h"

#include "internal/deliver/deploy/worker/path_config.h"
#include "kit/config/config.h"
#include "kit/fsx/fsx.h"
#include "kit/path/path.h"

namespace internal::deliver::deploy::worker {

using kit::config::Fields;
using kit::gerr::Error;
using kit::gerr::Result;

namespace {

std::vector<std::string> OrDefaultEdition(std::vector<std::string> editions) {
  if (editions.empty()) editions.emplace_back(kDefaultEdition);
  return editions;
}

struct NameMapping {
  std::string_view package;
  std::string_view component;
};
constexpr NameMapping kRenamed[] = {{"console-private", "console"}, {"python_linux", "python"}};

Result<void> ParseLocalDeploy(const YAML::Node& value, const std::string& key, bool& out) {
  // Any scalar counts by its text, quoted or not; a list or mapping is no boolean.
  auto text = kit::config::ToText(value, key);
  if (!text) return std::unexpected(text.error());
  const std::string& s = *text;
  if (s.empty() || s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    out = false;
  } else if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    out = true;
  } else {
    return kit::gerr::Fail(key + ": invalid boolean \"" + s + "\"");
  }
  return {};
}

}  // namespace

Dependency NewDependency(std::string name, bool localDeploy, std::string version, std::vector<std::string> editions) {
  return Dependency{std::move(name), localDeploy, std::move(version), OrDefaultEdition(std::move(editions))};
}

StartDependency NewStartDependency(std::string name, std::vector<std::string> editions) {
  return StartDependency{std::move(name), OrDefaultEdition(std::move(editions))};
}

bool Packages::HasPkg(std::string_view name) const { return FindPkg(name) != nullptr; }

PackagePtr Packages::FindPkg(std::string_view name) const {
  for (const auto& package : *this)
    if (package && package->Name == name) return package;
  return nullptr;
}

std::string ComponentName(std::string_view packageName) {
  for (const auto& m : kRenamed)
    if (m.package == packageName) return std::string(m.component);
  return std::string(packageName);
}

std::string PackageName(std::string_view componentName) {
  for (const auto& m : kRenamed)
    if (m.component == componentName) return std::string(m.package);
  return std::string(componentName);
}

std::string DefaultInstallPath(std::string_view packageName) {
  return kit::path::Join({kRemoteVantrelHome, ComponentName(packageName)});
}

Result<void> ApplyYaml(Fields& f, Service& service) {
  return f.Text("name", service.Name).Int("port", service.Port).Done();
}

Result<void> ApplyYaml(Fields& f, Dependency& dependency) {
  f.Text("name", dependency.Name)
      .With("local_deploy",
            [&](const YAML::Node& value, const std::string& key) {
              return ParseLocalDeploy(value, key, dependency.LocalDeploy);
            })
      .Text("version", dependency.Version)
      .Texts("editions", dependency.Editions);
  dependency.Editions = OrDefaultEdition(std::move(dependency.Editions));
  return f.Done();
}

Result<void> ApplyYaml(Fields& f, StartDependency& dependency) {
  f.Text("name", dependency.Name).Texts("editions", dependency.Editions);
  dependency.Editions = OrDefaultEdition(std::move(dependency.Editions));
  return f.Done();
}

Result<void> ApplyYaml(Fields& f, Package& package) {
  auto apply = [](Fields& child, auto& rec) { return ApplyYaml(child, rec); };
  return f.List("service_list", package.ServiceList, apply)
      .Text("install_path", package.InstallPath)
      .List("dependencies", package.Dependencies, apply)
      .List("start_dependencies", package.StartDependencies, apply)
      .Done();
}

Result<Package> ParsePackage(const std::string& file, std::string name, std::string group, std::string version) {
  auto text = kit::fsx::ReadFile(file);
  if (!text) return kit::gerr::Fail("read vantrel config failed, " + text.error().Text());
  Package package;
  auto document = kit::config::ParseYaml(*text, file);
  if (!document) return kit::gerr::Fail("parse vantrel yaml failed, " + document.error().Text());
  if (auto ok = kit::config::DecodeYaml(*document, package); !ok)
    return kit::gerr::Fail("parse vantrel yaml failed, " + ok.error().Text());
  if (package.InstallPath.empty()) package.InstallPath = DefaultInstallPath(name);
  package.Name = std::move(name);
  package.Group = std::move(group);
  package.Version = std::move(version);
  return package;
}

}  // namespace internal::deliver::deploy::worker
