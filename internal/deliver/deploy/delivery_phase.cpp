// The delivery phase of a run: each host's packages copied to it in one
// stream (Worker::DeliverPackages), the hosts side by side.
#include "internal/deliver/deploy/deployment_run.h"

#include "kit/task/for_each.h"

namespace internal::deliver::deploy {

namespace {

// The fields that every delivery entry of a package shares; callers set the status and the
// message.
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
  // Builds one package's delivery entry and sends it as a one-item update for this host.
  auto entry = [&](const worker::PackagePtr& pkg, int status, std::string msg) {
    PackageProgress item = DeliverItem(*pkg);
    item.Status = status;
    item.Msg = std::move(msg);
    (void)progress->UpdateHostDeliverProgress(host, {item});
  };
  // The callbacks capture by reference, so the worker must call started and ended before
  // DeliverPackages returns.
  worker_->DeliverPackages(
      host, pkgs,
      worker::DeliverReport{
          .started = [&](const worker::PackagePtr& pkg) { entry(pkg, kStatusRunning, "deliver start..."); },
          .ended =
              [&](const worker::PackagePtr& pkg, const kit::gerr::Result<void>& copied) {
                // A failed copy's entry carries the worker's error text after the prefix.
                if (copied)
                  entry(pkg, kStatusDone, "deliver success...");
                else
                  entry(pkg, kStatusFailed, "deliver failed:" + copied.error().Text());
              },
      });
}

// Sets the run's action to delivery, then groups the packages by host from each package's IP list;
// a package without IPs, such as the init bundle, is copied nowhere.
void base::deliverPhase(const std::shared_ptr<IProgress>& progress, const worker::Packages& pkgs) {
  (void)progress->SetAction(kActionDeliver);
  std::vector<std::string> hosts;
  std::map<std::string, std::vector<worker::PackagePtr>> byHost;
  // Hosts keep the order in which they first appear: A on [h2, h1] and B on [h1] give hosts h2
  // then h1, with h1 receiving A then B.
  for (const worker::PackagePtr& pkg : pkgs) {
    for (const std::string& ip : pkg->IpList) {
      if (!byHost.contains(ip)) hosts.push_back(ip);
      byHost[ip].push_back(pkg);
    }
  }
  // Every host at once.
  auto ran = kit::task::ForEach(hosts, hosts.size(),
                                [&](const std::string& host) { deliverToHost(progress, host, byHost.at(host)); });
  // When ForEach reports an error, every package on every host gets a refused entry carrying its
  // text.
  if (!ran) {
    for (const std::string& host : hosts) RefuseCopies(*progress, host, byHost.at(host), ran.error());
  }
}

}  // namespace internal::deliver::deploy
