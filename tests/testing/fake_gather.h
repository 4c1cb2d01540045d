#pragma once
// The one fake gatherer of the tests: it answers the inventory the test sets
// (a deep copy at each call) or the test's error, counts its gathers, and
// keeps what the code under test reports to it (host inventories, the raw
// vantrel record). Thread-safe: the switches are set before use; what the
// code under test reports is guarded.
//
//   auto gather = std::make_shared<tests::testing::FakeGather>();
//   gather->inventory = {{"10.0.0.1", {pkg}}};
//   gather->error = kit::gerr::Error("hosts did not answer");

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "creator/vantrel_info/vantrel_info.h"
#include "internal/deliver/deploy/gather.h"

namespace tests::testing {

class FakeGather : public internal::deliver::deploy::Gather {
 public:
  using internal::deliver::deploy::Gather::GatherPkg;

  // Switches, set before use.
  internal::deliver::deploy::ClientsPackages inventory;  // also what SetClientPackages records
  std::optional<kit::gerr::Error> error;                 // every gather fails with it
  creator::vantrel_info::VantrelInfo vantrelLogin;       // answered by GetVantrelLoginInfo
  // The raw vantrel record, as last set.
  std::string vantrelInfo;
  // Gathers asked for.
  std::atomic<int> calls{0};

  kit::gerr::Result<internal::deliver::deploy::ClientsPackages> GatherPkg(const kit::ctx::Context&) override {
    ++calls;
    std::lock_guard lock(mu_);
    if (error) return std::unexpected(*error);
    internal::deliver::deploy::ClientsPackages copy;
    for (const auto& [ip, list] : inventory) {
      auto& out = copy[ip];
      for (const auto& p : list) out.push_back(std::make_shared<internal::deliver::deploy::worker::Package>(*p));
    }
    return copy;
  }
  std::string GetVantrelInfo() override {
    std::lock_guard lock(mu_);
    return vantrelInfo;
  }
  std::shared_ptr<const creator::vantrel_info::VantrelInfo> GetVantrelLoginInfo() override {
    std::lock_guard lock(mu_);
    return std::make_shared<creator::vantrel_info::VantrelInfo>(vantrelLogin);
  }
  void SetClientPackages(const std::string& ip, internal::deliver::deploy::worker::Packages pkgs) override {
    std::lock_guard lock(mu_);
    inventory[ip] = std::move(pkgs);
  }
  kit::gerr::Result<void> SetVantrelInfo(std::string raw) override {
    std::lock_guard lock(mu_);
    vantrelInfo = std::move(raw);
    return {};
  }

  // The inventory of one host, as recorded.
  internal::deliver::deploy::worker::Packages Inventory(const std::string& ip) {
    std::lock_guard lock(mu_);
    return inventory[ip];
  }

 private:
  std::mutex mu_;  // guards inventory and vantrelInfo while the code under test runs
};

}  // namespace tests::testing
