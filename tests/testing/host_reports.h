#pragma once
// The one fake of the service's side of the hosts' reports: the two routes the
// worker script posts to (POST /api/v1/deploy/report, a package's outcome;
// POST /api/v1/deploy_version, the host's inventory), served on a loopback
// port of its own. It keeps every post, answers {"code":0}, and hands each
// inventory to the gatherer given to ForwardTo, as the service does. Hosts in
// Refuse are answered 500, which fails their collect. Thread-safe.
//
//   tests::testing::HostReports reports;
//   reports.ForwardTo(gather);                   // optional
//   ... worker made with reports.Port() ...
//   EXPECT_EQ(reports.PostsFrom("127.0.0.2"), 1);

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/deliver/deploy/gather.h"
#include "kit/http/engine.h"
#include "tests/testing/serving.h"

namespace tests::testing {

class HostReports {
 public:
  struct Post {
    std::string path;
    nlohmann::json body;  // discarded when not JSON
  };

  HostReports() {
    auto keep = [this](kit::http::Exchange& ex) { Take(ex); };
    engine_.Handle("POST", "/api/v1/deploy/report", "DeployReport", keep);
    engine_.Handle("POST", "/api/v1/deploy_version", "DeployVersion", keep);
    serving_.emplace(engine_);
  }

  int Port() const { return serving_->Port(); }
  void ForwardTo(std::shared_ptr<internal::deliver::deploy::Gather> gather) {
    std::lock_guard lock(mu_);
    gather_ = std::move(gather);
  }
  void Refuse(std::set<std::string> ips) {
    std::lock_guard lock(mu_);
    refused_ = std::move(ips);
  }

  // Every post so far, in the order received.
  std::vector<Post> Posts() {
    std::lock_guard lock(mu_);
    return posts_;
  }
  // The posts whose body names `ip`, refused ones included.
  int PostsFrom(const std::string& ip) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const Post& p : posts_) n += p.body.is_object() && p.body.value("ip", "") == ip;
    return n;
  }
  // Every post so far, forgotten here.
  std::vector<Post> TakePosts() {
    std::lock_guard lock(mu_);
    return std::exchange(posts_, {});
  }
  void Clear() { (void)TakePosts(); }

 private:
  void Take(kit::http::Exchange& ex) {
    auto body = nlohmann::json::parse(ex.req.body, nullptr, false);
    const std::string ip = body.is_object() ? body.value("ip", "") : "";
    std::shared_ptr<internal::deliver::deploy::Gather> gather;
    {
      std::lock_guard lock(mu_);
      posts_.push_back({ex.req.path, body});
      if (refused_.contains(ip)) {
        ex.res.status = 500;
        return;
      }
      gather = gather_;
    }
    if (gather && ex.req.path == "/api/v1/deploy_version") Forward(*gather, ip, body);
    ex.res.set_content("{\"code\":0}", "application/json");
  }

  static void Forward(internal::deliver::deploy::Gather& gather, const std::string& ip, const nlohmann::json& body) {
    namespace worker = internal::deliver::deploy::worker;
    nlohmann::json data = body.is_object() ? body.value("data", nlohmann::json::object()) : nlohmann::json::object();
    if (!data.is_object()) data = nlohmann::json::object();
    worker::Packages pkgs;
    for (const auto& entry : data.value("all_pkg", nlohmann::json::array())) {
      auto pkg = std::make_shared<worker::Package>();
      pkg->Name = entry.value("name", "");
      pkg->Version = entry.value("version", "");
      pkg->InstallPath = entry.value("install_path", "");
      pkg->IsStarted = entry.value("is_started", false);
      pkgs.push_back(pkg);
    }
    gather.SetClientPackages(ip, std::move(pkgs));
    if (auto info = data.value("vantrel_info", ""); !info.empty()) (void)gather.SetVantrelInfo(info);
  }

  std::mutex mu_;  // guards what follows up to engine_
  std::vector<Post> posts_;
  std::set<std::string> refused_;
  std::shared_ptr<internal::deliver::deploy::Gather> gather_;
  kit::http::Engine engine_;
  std::optional<Serving> serving_;  // last: stopped first
};

}  // namespace tests::testing
