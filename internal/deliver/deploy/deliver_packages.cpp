// The delivery phase of a run: every package copied to each of its hosts,
// the hosts side by side and up to kCopiesPerHost copies at once on one host.
#include "internal/deliver/deploy/base.h"

#include <semaphore>
#include <system_error>
#include <thread>

namespace internal::deliver::deploy {

namespace {

// Copies running at once on one host.
constexpr int kCopiesPerHost = 5;

}  // namespace

void base::deliverToHost(const std::shared_ptr<IProgress>& progress, const std::string& host,
                         const std::vector<worker::PackagePtr>& pkgs) {
  std::counting_semaphore<kCopiesPerHost> slots(kCopiesPerHost);
  std::vector<std::thread> copies;
  for (const worker::PackagePtr& pkg : pkgs) {
    PackageProgress item;
    item.Name = pkg->Name;
    item.Group = pkg->Group;
    item.Action = std::string(kActionDeliver);
    slots.acquire();  // waits while all runners of this host are busy
    try {
      copies.emplace_back([this, &slots, progress, host, pkg, item]() mutable {
        item.Status = kStatusRunning;
        item.Msg = "deliver start...";
        (void)progress->UpdateHostDeliverProgress(host, {item});
        auto copied = worker_->DeliverPackage(host, *pkg);
        if (copied) {
          item.Status = kStatusDone;
          item.Msg = "deliver success...";
        } else {
          item.Status = kStatusFailed;
          item.Msg = "deliver failed:" + copied.error().Text();
        }
        (void)progress->UpdateHostDeliverProgress(host, {item});
        slots.release();
      });
    } catch (const std::system_error& e) {
      slots.release();
      item.Status = kStatusFailed;
      item.Msg = std::string("submit scp task error:") + e.what();
      (void)progress->UpdateHostDeliverProgress(host, {item});
    }
  }
  for (auto& t : copies) t.join();
}

void base::deliverPhase(const std::shared_ptr<IProgress>& progress, const worker::Packages& pkgs) {
  (void)progress->SetAction(kActionDeliver);
  std::vector<std::string> hosts;
  std::map<std::string, std::vector<worker::PackagePtr>> byHost;
  for (const worker::PackagePtr& pkg : pkgs) {
    for (const std::string& ip : pkg->IpList) {
      if (!byHost.contains(ip)) hosts.push_back(ip);
      byHost[ip].push_back(pkg);
    }
  }
  std::vector<std::thread> tasks;
  for (const std::string& host : hosts) {
    try {
      tasks.emplace_back([this, progress, host, &byHost] { deliverToHost(progress, host, byHost.at(host)); });
    } catch (const std::system_error& e) {
      // No task for this host: each of its copies counts as refused.
      for (const worker::PackagePtr& pkg : byHost.at(host)) {
        PackageProgress item;
        item.Name = pkg->Name;
        item.Group = pkg->Group;
        item.Action = std::string(kActionDeliver);
        item.Status = kStatusFailed;
        item.Msg = std::string("submit scp task error:") + e.what();
        (void)progress->UpdateHostDeliverProgress(host, {item});
      }
    }
  }
  for (auto& t : tasks) t.join();
}

}  // namespace internal::deliver::deploy
