/*
 * Drives a merixd installation through its HTTP API one numbered step at a time: each call prints
 * its method and path, sends through api_, and turns transport errors, refused replies and missing
 * IDs into errors that name the step. OnlineInstall runs the calls in order: online check, run
 * creation, env_check, hosts, checklist, get_pkg, downloads, deploy, runner, login information,
 * end of run, statuses. Progress is appended line by line, or after RedrawInPlace drawn in one
 * ProgressBlock redrawn in place. shown_downloads_, shown_msg_ and block_phase_ remember what was
 * last drawn, so unchanged polls print nothing.
 */
#include "tools/road/road.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

namespace tools::road {
namespace {

// Checked only in Send before each request, so a request under way and a poll's sleep run to their
// end; the next Send then fails the step with "stopped". Nothing in this file resets it.
std::atomic<bool> g_stop{false};

std::string Bar(int percent) {
  percent = std::clamp(percent, 0, 100);
  const int width = 24;
  // Integer division rounds down: 37% gives 37*24/100 = 8 marks and 16 dots; the clamp keeps both
  // counts within 0..24.
  int full = percent * width / 100;
  return "[" + std::string(full, '#') + std::string(width - full, '.') + "]";
}

std::string StatusWord(int status) {
  // Codes of download components and runner progress: 0 ends WaitDownload and WaitRunner, and 2 is
  // a failure in both.
  switch (status) {
    case 0: return "done";
    case 1: return "running";
    case 2: return "failed";
    case 3: return "pending";
    default: return "status " + std::to_string(status);
  }
}

// Missing keys, non-objects and values of another type all read as "", so callers test for an
// empty string.
std::string Text(const Json& j, const char* key) {
  if (!j.is_object() || !j.contains(key) || !j[key].is_string()) return "";
  return j[key].get<std::string>();
}

// Anything but an integer reads as 0, the same as status 0, done.
int Int(const Json& j, const char* key) {
  if (!j.is_object() || !j.contains(key) || !j[key].is_number_integer()) return 0;
  return j[key].get<int>();
}

}  // namespace

void RequestStop() noexcept { g_stop.store(true); }
bool StopRequested() noexcept { return g_stop.load(); }

Road::Road(MerixdApi api, std::ostream* out) : Road(std::move(api), out, Timing{}) {}
// Timing supplies the poll interval and the download and deployment deadlines.
Road::Road(MerixdApi api, std::ostream* out, Timing timing) : api_(std::move(api)), out_(out), timing_(timing) {}

constexpr std::string_view kIndent = "      ";

// The caller calls this only for a terminal; without it, progress is appended line by line.
void Road::RedrawInPlace(std::function<int()> columns) {
  block_ = std::make_unique<ProgressBlock>(out_, std::move(columns), std::string(kIndent));
}

void Road::Step(std::string_view title) {
  // Closing the block first makes the heading start below it instead of being overwritten by the
  // next Show.
  ++step_;
  title_ = title;
  if (block_) block_->Close();
  if (out_) *out_ << "[" << step_ << "] " << title << std::endl;
}

void Road::Line(std::string_view text) {
  if (out_) *out_ << kIndent << text << std::endl;
}

// Say is for lines that must stay: closing the block makes the next Show draw below the line, not
// over it; Line alone does not.
void Road::Say(std::string_view text) {
  if (block_) block_->Close();
  Line(text);
}

kit::gerr::Error Road::StepFailed(std::string_view why, const Reply* reply) const {
  // For example: step [5] "Environment check on every host" failed: hosts failed the check: h2,
  // followed by the HTTP status and body when a reply is given.
  std::string text = "step [" + std::to_string(step_) + "] \"" + title_ + "\" failed: " + std::string(why);
  if (reply) text += "\n  reply: HTTP " + std::to_string(reply->status) + " " + reply->body;
  return kit::gerr::Error(text);
}

kit::gerr::Result<Reply> Road::Send(std::string_view method, const std::string& path, const std::string& body) {
  // A stop request fails the current step before any request goes out.
  if (StopRequested()) return std::unexpected(StepFailed("stopped"));
  auto reply = api_.Call(method, path, body);
  if (!reply) return std::unexpected(StepFailed(reply.error().Text()));
  return reply;
}

kit::gerr::Result<Json> Road::Expect(std::string_view title, std::string_view method, const std::string& path,
                                     const std::string& body) {
  Step(title);
  Say(std::string(method) + " " + path + (body.empty() ? "" : " " + body));
  auto reply = Send(method, path, body);
  if (!reply) return std::unexpected(reply.error());
  if (!reply->Ok()) return std::unexpected(StepFailed("merixd refused the call", &*reply));
  return reply->Data();
}

kit::gerr::Result<void> Road::CheckOnline() {
  auto data = Expect("Online check: can merixd reach the release repository?", "GET", "/online");
  if (!data) return std::unexpected(data.error());
  // A reply without isOnline counts as offline.
  if (!data->value("isOnline", false)) {
    return std::unexpected(StepFailed("merixd is not online: " + Text(*data, "msg")));
  }
  Say("online");
  return {};
}

kit::gerr::Result<std::string> Road::CreateRun(std::string_view action, bool online) {
  Json body = {{"action", std::string(action)}, {"isOnline", online}};
  auto data = Expect("Create the " + std::string(action) + " run", "POST", "/creator", body.dump());
  if (!data) return std::unexpected(data.error());
  std::string id = Text(*data, "creatorID");
  if (id.empty()) return std::unexpected(StepFailed("the reply carries no creatorID"));
  Say("creatorID " + id);
  return id;
}

kit::gerr::Result<void> Road::EnterStage(std::string_view stage) {
  auto data = Expect("Enter the stage " + std::string(stage), "PUT", "/stage/" + std::string(stage));
  if (!data) return std::unexpected(data.error());
  return {};
}

kit::gerr::Result<void> Road::SubmitHosts(const std::string& creator, const InstallPlan& plan) {
  // nodeType is the host count; an empty key_file means password access, and only the matching
  // credential field is added.
  Json body = {{"nodeType", static_cast<int>(plan.hosts.size())},
               {"hosts", plan.hosts},
               {"sshAuth", plan.key_file.empty() ? "password" : "keyfile"},
               {"sshPort", plan.ssh_port},
               {"sshUsername", plan.ssh_user}};
  if (plan.key_file.empty())
    body["sshPassword"] = plan.password;
  else
    body["sshKeyfile"] = plan.key_file;
  if (plan.hosts.size() > 1) {
    // With two or more hosts, master and slave default to the first and second host.
    body["masterHost"] = plan.master.empty() ? plan.hosts[0] : plan.master;
    body["slaveHost"] = plan.slave.empty() ? plan.hosts[1] : plan.slave;
  }
  // The body carries a credential: print it without.
  Step("Submit the " + std::to_string(plan.hosts.size()) + " hosts and their SSH access");
  // Only this copy is masked; the request sends the original body with the password.
  Json shown = body;
  if (shown.contains("sshPassword")) shown["sshPassword"] = "***";
  Say("POST /creator/" + creator + " " + shown.dump());
  auto reply = Send("POST", "/creator/" + creator, body.dump());
  if (!reply) return std::unexpected(reply.error());
  if (!reply->Ok()) return std::unexpected(StepFailed("merixd refused the hosts", &*reply));
  Say("hosts saved; init bundle staged and worker files sent to every host");
  return {};
}

kit::gerr::Result<Json> Road::CheckEnv(const std::string& creator) {
  auto data = Expect("Environment check on every host", "GET", "/creator/" + creator + "/checklist");
  if (!data) return std::unexpected(data.error());
  std::string failed;
  // Every entry is printed before any verdict, so the report names all failing hosts, not only the
  // first.
  const Json list = data->value("checklist", Json::array());
  for (const Json& c : list) {
    bool ok = c.value("result", false);
    Say(Text(c, "host") + ": " + (ok ? "passed" : "FAILED " + Text(c, "msg") + " " + Text(c, "subMsg")));
    if (!ok) failed += " " + Text(c, "host");
  }
  // An empty checklist fails too: no host checked is not a pass.
  if (list.empty()) return std::unexpected(StepFailed("the checklist is empty"));
  if (!failed.empty()) return std::unexpected(StepFailed("hosts failed the check:" + failed));
  return data;
}

kit::gerr::Result<Json> Road::StartDownload(const std::string& creator, const Json& components) {
  Json body = Json::object();
  // Without components the body is {} and merixd's reply lists the components it chose.
  if (!components.empty()) body["components"] = components;
  auto data = Expect("Start the package downloads", "POST", "/creator/" + creator + "/downloader", body.dump());
  if (!data) return std::unexpected(data.error());
  if (Text(*data, "downloaderID").empty()) return std::unexpected(StepFailed("the reply carries no downloaderID"));
  std::string names;
  for (const Json& c : data->value("components", Json::array())) names += " " + Text(c, "name");
  Say("downloaderID " + Text(*data, "downloaderID") + ";" + names);
  // Forgetting the drawn states makes the first poll of this download show every component.
  shown_downloads_ = Json::object();
  return data;
}

void Road::ShowDownloads(const Json& data) {
  std::vector<std::string> block;
  bool changed = false;
  for (const Json& c : data.value("components", Json::array())) {
    const std::string name = Text(c, "name");
    char line[256];
    std::snprintf(line, sizeof line, "%-28s %-8s %s %3d%% %s", name.c_str(), Text(c, "version").c_str(),
                  Bar(Int(c, "percent")).c_str(), Int(c, "percent"), StatusWord(Int(c, "status")).c_str());
    std::string text = line;
    if (Int(c, "status") == 2) text += ": " + Text(c, "msg");
    block.push_back(text);
    // The pair [status, percent] last shown for the component; a poll with the same pair prints
    // nothing in appended mode.
    Json state = {Int(c, "status"), Int(c, "percent")};
    // The line is already in block before this skip, so a redrawn block always lists every
    // component.
    if (shown_downloads_.contains(name) && shown_downloads_[name] == state) continue;
    shown_downloads_[name] = state;
    changed = true;
    // Appended output shows only the components that changed.
    if (!block_) Say(text);
  }
  // The block is also redrawn when a Step or Say has closed it, so it reappears below that text.
  if (block_ && (changed || !block_->Open())) block_->Show(block);
}

kit::gerr::Result<Json> Road::WaitDownload(const std::string& creator, const std::string& downloader) {
  Step("Download every component");
  const std::string path = "/creator/" + creator + "/downloader/" + downloader;
  Say("GET " + path + " until its status is 0");
  const auto deadline = std::chrono::steady_clock::now() + timing_.download_timeout;
  while (true) {
    auto reply = Send("GET", path);
    if (!reply) return std::unexpected(reply.error());
    if (!reply->Ok()) return std::unexpected(StepFailed("merixd refused the progress call", &*reply));
    const Json& data = reply->Data();
    ShowDownloads(data);
    // Progress is drawn before the status tests, so the final or failed state is on screen when
    // this returns.
    if (Int(data, "status") == 0) return data;
    for (const Json& c : data.value("components", Json::array())) {
      if (Int(c, "status") == 2) {
        return std::unexpected(
            StepFailed("the download of " + Text(c, "name") + " failed: " + Text(c, "msg"), &*reply));
      }
    }
    // The deadline is tested after a poll, so the last state has been shown and goes into the
    // error.
    if (std::chrono::steady_clock::now() > deadline) {
      return std::unexpected(StepFailed("the downloads did not finish in time", &*reply));
    }
    std::this_thread::sleep_for(timing_.poll);
  }
}

kit::gerr::Result<std::string> Road::StartRunner(const std::string& creator) {
  auto data = Expect("Start the deployment", "POST", "/creator/" + creator + "/runner");
  if (!data) return std::unexpected(data.error());
  std::string id = Text(*data, "runnerID");
  if (id.empty()) return std::unexpected(StepFailed("the reply carries no runnerID"));
  Say("runnerID " + id);
  // Clearing both makes this runner's first message draw even if it equals the last one shown.
  shown_msg_.clear();
  block_phase_.clear();
  return id;
}

void Road::ShowDeployment(const Json& progress) {
  const std::string msg = Text(progress, "msg");
  // Repeated polls with the same text draw nothing.
  if (msg == shown_msg_) return;
  shown_msg_ = msg;
  static const std::regex kHostPercent(R"(^(\S+) - (\d+)%$)");
  static const std::regex kPasswordLine(R"(^\s*password\s*[:=])", std::regex::icase);
  std::vector<std::string> shown;
  std::istringstream lines(msg);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    // A line such as "node1 - 45%" becomes the host name, a 24-mark bar and the percent.
    if (std::regex_match(line, m, kHostPercent)) {
      int percent = std::stoi(m[2].str());
      char text[256];
      std::snprintf(text, sizeof text, "%-28s %s %3d%%", m[1].str().c_str(), Bar(percent).c_str(), percent);
      shown.push_back(text);
    } else if (std::regex_search(line, kPasswordLine)) {
      // The finished installation's text ends with the platform's login
      // information; its password stays in the reply.
      shown.push_back(line.substr(0, line.find_first_of(":=") + 1) + " ***");
    } else if (!line.empty()) {
      shown.push_back(line);
    }
  }
  // In appended mode each changed message is printed whole through Say.
  if (!block_) {
    for (const std::string& line : shown) Say(line);
    return;
  }
  // The first line names the phase (正在传输安装包, 正在部署, ...): a new
  // phase leaves the last one's block as it stood and starts its own.
  const std::string phase = shown.empty() ? "" : shown.front();
  // block_phase_ is empty after StartRunner and RetryRunner, so their first message opens a new
  // block.
  if (phase != block_phase_) block_->Close();
  block_phase_ = phase;
  block_->Show(shown);
}

kit::gerr::Result<Json> Road::WaitRunner(const std::string& creator, const std::string& runner) {
  Step("Deploy on the hosts");
  const std::string path = "/creator/" + creator + "/runner/" + runner;
  Say("GET " + path + " until its status is 0 (done) or 2 (failed)");
  const auto deadline = std::chrono::steady_clock::now() + timing_.deploy_timeout;
  while (true) {
    auto reply = Send("GET", path);
    if (!reply) return std::unexpected(reply.error());
    if (!reply->Ok()) return std::unexpected(StepFailed("merixd refused the progress call", &*reply));
    // A reply without progress reads as an empty object, whose status reads 0.
    Json progress = reply->Data().value("progress", Json::object());
    ShowDeployment(progress);
    int status = Int(progress, "status");
    // Done and failed both come back as values; OnlineInstall treats any status but 0 as failure.
    if (status == 0 || status == 2) {
      Say(status == 0 ? "deployment done" : "deployment FAILED");
      return progress;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return std::unexpected(StepFailed("the deployment did not finish in time", &*reply));
    }
    std::this_thread::sleep_for(timing_.poll);
  }
}

kit::gerr::Result<void> Road::RetryRunner(const std::string& creator, const std::string& runner) {
  // The retry posts to the runner's own path; a later WaitRunner with the same IDs follows it.
  auto data = Expect("Retry the failed deployment", "POST", "/creator/" + creator + "/runner/" + runner);
  if (!data) return std::unexpected(data.error());
  // Cleared so the next WaitRunner redraws from its first message.
  shown_msg_.clear();
  block_phase_.clear();
  return {};
}

kit::gerr::Result<Json> Road::LoginInfo() {
  auto data = Expect("Platform login information", "GET", "/api/v1/vantrel-info");
  if (!data) return std::unexpected(data.error());
  const std::string password = Text(*data, "password");
  // Only the password's length is printed; its value stays in the returned data.
  Say("url " + Text(*data, "url") + "  user " + Text(*data, "user") + "  password " +
      (password.empty() ? "(none)" : "(" + std::to_string(password.size()) + " characters, in the reply)"));
  return data;
}

kit::gerr::Result<void> Road::EndRun(const std::string& creator) {
  auto data = Expect("End the run", "DELETE", "/creator/" + creator);
  if (!data) return std::unexpected(data.error());
  return {};
}

kit::gerr::Result<Json> Road::Statuses() {
  auto data = Expect("Statuses", "GET", "/api/v2/statuses");
  if (!data) return std::unexpected(data.error());
  Say(data->dump());
  return data;
}

// Each stage is entered before its calls: env_check before hosts and checklist, get_pkg before the
// downloads, deploy before the runner. The first failure returns its error, and the IDs gathered
// in out are dropped.
kit::gerr::Result<InstallOutcome> Road::OnlineInstall(const InstallPlan& plan) {
  InstallOutcome out;
  if (auto r = CheckOnline(); !r) return std::unexpected(r.error());
  auto creator = CreateRun("install", true);
  if (!creator) return std::unexpected(creator.error());
  out.creator_id = *creator;
  if (auto r = EnterStage("env_check"); !r) return std::unexpected(r.error());
  if (auto r = SubmitHosts(out.creator_id, plan); !r) return std::unexpected(r.error());
  if (auto r = CheckEnv(out.creator_id); !r) return std::unexpected(r.error());
  if (auto r = EnterStage("get_pkg"); !r) return std::unexpected(r.error());
  auto started = StartDownload(out.creator_id);
  if (!started) return std::unexpected(started.error());
  out.downloader_id = Text(*started, "downloaderID");
  auto downloads = WaitDownload(out.creator_id, out.downloader_id);
  if (!downloads) return std::unexpected(downloads.error());
  out.downloads = *downloads;
  if (auto r = EnterStage("deploy"); !r) return std::unexpected(r.error());
  auto runner = StartRunner(out.creator_id);
  if (!runner) return std::unexpected(runner.error());
  out.runner_id = *runner;
  auto progress = WaitRunner(out.creator_id, out.runner_id);
  if (!progress) return std::unexpected(progress.error());
  out.progress = *progress;
  if (Int(*progress, "status") != 0) {
    return std::unexpected(StepFailed("the deployment failed:\n" + Text(*progress, "msg")));
  }
  auto login = LoginInfo();
  if (!login) return std::unexpected(login.error());
  out.login = *login;
  // The run is ended before the statuses are read, and installDone is required only after that.
  if (auto r = EndRun(out.creator_id); !r) return std::unexpected(r.error());
  auto statuses = Statuses();
  if (!statuses) return std::unexpected(statuses.error());
  out.statuses = *statuses;
  if (!statuses->value("installDone", false)) {
    return std::unexpected(StepFailed("the statuses do not show installDone after the run ended"));
  }
  return out;
}

}  // namespace tools::road
