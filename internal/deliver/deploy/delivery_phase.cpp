// The delivery phase of a run: every package copied to each of its hosts,
// the hosts side by side and up to kCopiesPerHost copies at once on one host.
#include "internal/deliver/deploy/base.h"

#include "kit/task/for_each.h"

namespace internal::deliver::deploy {

namespace {

// Copies running at once on one host.
constexpr int kCopiesPerHost = 5;

PackageProgress DeliverItem(const worker::Package& pkg) {
  PackageProgress item;
  item.Name = pkg.Name;
  item.Group = pkg.Group;
  item.Action = std::string(kActionDeliver);
  return item;
}

// No task could start for these copies: each counts as refused.
void RefuseCopies(IProgress& progress, const std::string& host, const std::vector<worker::PackagePtr>& pkgs,
                  const kit::gerr::Error& why) {
  for (const worker::PackagePtr& pkg : pkgs) {
    PackageProgress item = DeliverItem(*pkg);
    item.Status = kStatusFailed;
    item.Msg = "submit scp task error:" + why.Text();
    (void)progress.UpdateHostDeliverProgress(host, {item});
  }
}

}  // namespace

void base::deliverToHost(const std::shared_ptr<IProgress>& progress, const std::string& host,
                         const std::vector<worker::PackagePtr>& pkgs) {
  auto entry = [&](const worker::PackagePtr& pkg, int status, std::string msg) {
    PackageProgress item = DeliverItem(*pkg);
    item.Status = status;
    item.Msg = std::move(msg);
    (void)progress->UpdateHostDeliverProgress(host, {item});
  };
  // A worker that copies a host's packages in one stream reports each package
  // as it goes; at most one copy runs at a time then.
  worker::DeliverReport report{
      .started = [&](const worker::PackagePtr& pkg) { entry(pkg, kStatusRunning, "deliver start..."); },
      .ended =
          [&](const worker::PackagePtr& pkg, const kit::gerr::Result<void>& copied) {
            if (copied)
              entry(pkg, kStatusDone, "deliver success...");
            else
              entry(pkg, kStatusFailed, "deliver failed:" + copied.error().Text());
          },
  };
  if (worker_->DeliverPackages(host, pkgs, report)) return;
  auto ran = kit::task::ForEach(pkgs, kCopiesPerHost, [&](const worker::PackagePtr& pkg) {
    PackageProgress item = DeliverItem(*pkg);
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
  });
  if (!ran) RefuseCopies(*progress, host, pkgs, ran.error());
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
  // Every host at once.
  auto ran = kit::task::ForEach(hosts, hosts.size(),
                                [&](const std::string& host) { deliverToHost(progress, host, byHost.at(host)); });
  if (!ran) {
    for (const std::string& host : hosts) RefuseCopies(*progress, host, byHost.at(host), ran.error());
  }
}

}  // namespace internal::deliver::deploy
