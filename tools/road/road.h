#pragma once
// The road of one installation through merixd's HTTP API, driven the way the
// browser front end drives it, one call per step, each step printed:
//
//   Road road(api, &std::cout);
//   auto done = road.OnlineInstall(plan);   // the whole online installation
//
// or step by step (CreateRun, SubmitHosts, CheckEnv, StartDownload,
// WaitDownload, ...) where a caller needs to act between steps. Every call
// that fails says which step failed and carries merixd's reply (status and
// body); nothing here knows merixd's insides.
//
// A Road is used by one thread.

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "kit/gerr/error.h"
#include "tools/road/api.h"
#include "tools/road/progress_block.h"

namespace tools::road {

// What the front end submits for the hosts.
struct InstallPlan {
  std::vector<std::string> hosts;
  int ssh_port = 22;
  std::string ssh_user = "root";
  std::string key_file;  // SSH key authentication when set
  std::string password;  // else password authentication
  // Cluster roles; empty means the first and the second host.
  std::string master;
  std::string slave;
};

// What an online installation produced.
struct InstallOutcome {
  std::string creator_id;
  std::string downloader_id;
  std::string runner_id;
  Json downloads;  // the last download progress (data)
  Json progress;   // the last runner progress (data.progress)
  Json login;      // the platform login information (data)
  Json statuses;   // GET /api/v2/statuses after the run ended (data)
};

// Makes every running and later wait of every Road fail at its next poll
// ("stopped"); async-signal-safe, for a Ctrl-C handler.
void RequestStop() noexcept;
bool StopRequested() noexcept;

class Road {
 public:
  struct Timing {
    std::chrono::milliseconds poll{500};
    std::chrono::seconds download_timeout{300};
    std::chrono::seconds deploy_timeout{600};
  };

  // `out` receives the step lines; null keeps the road silent.
  Road(MerixdApi api, std::ostream* out);
  Road(MerixdApi api, std::ostream* out, Timing timing);

  const MerixdApi& Api() const { return api_; }

  // The output is a terminal `columns` wide (asked at every redraw): the
  // download bars and each deployment phase's host bars are one block each,
  // redrawn where they stand. Without it (a pipe, a log file) every change
  // appends lines.
  void RedrawInPlace(std::function<int()> columns);

  // One call as one step: prints the title, fails unless the reply is a
  // success envelope, answers its data.
  kit::gerr::Result<Json> Expect(std::string_view title, std::string_view method, const std::string& path,
                                 const std::string& body = "");

  // The steps of an installation, in the front end's order.
  kit::gerr::Result<void> CheckOnline();
  kit::gerr::Result<std::string> CreateRun(std::string_view action, bool online);  // creatorID
  kit::gerr::Result<void> EnterStage(std::string_view stage);
  kit::gerr::Result<void> SubmitHosts(const std::string& creator, const InstallPlan& plan);
  kit::gerr::Result<Json> CheckEnv(const std::string& creator);  // fails when a host fails a check
  // Starts the downloads (`components` for an upgrade: [{"name","version"}]);
  // answers the data {downloaderID, components}.
  kit::gerr::Result<Json> StartDownload(const std::string& creator, const Json& components = Json::array());
  // Polls until every component is downloaded; a failed component fails the step.
  kit::gerr::Result<Json> WaitDownload(const std::string& creator, const std::string& downloader);
  kit::gerr::Result<std::string> StartRunner(const std::string& creator);  // runnerID
  // Polls until the deployment is done (status 0) or failed (status 2) and
  // answers the last progress; only a missing end fails the step.
  kit::gerr::Result<Json> WaitRunner(const std::string& creator, const std::string& runner);
  kit::gerr::Result<void> RetryRunner(const std::string& creator, const std::string& runner);
  kit::gerr::Result<Json> LoginInfo();
  kit::gerr::Result<void> EndRun(const std::string& creator);
  kit::gerr::Result<Json> Statuses();

  // The whole online installation: online check, run, env_check stage,
  // hosts, environment check, get_pkg stage, downloads, deploy stage,
  // deployment, login information, end of the run (the statuses then show
  // installDone).
  kit::gerr::Result<InstallOutcome> OnlineInstall(const InstallPlan& plan);

  // A text line under the current step (indented).
  void Say(std::string_view text);

 private:
  void Step(std::string_view title);
  // Writes one indented line below whatever is shown.
  void Line(std::string_view text);
  kit::gerr::Error StepFailed(std::string_view why, const Reply* reply = nullptr) const;
  kit::gerr::Result<Reply> Send(std::string_view method, const std::string& path, const std::string& body = "");
  void ShowDownloads(const Json& data);
  void ShowDeployment(const Json& progress);

  MerixdApi api_;
  std::ostream* out_;
  Timing timing_;
  int step_ = 0;
  std::string title_;
  Json shown_downloads_ = Json::object();  // name -> [status, percent] already printed
  std::string shown_msg_;
  std::unique_ptr<ProgressBlock> block_;  // set when redrawing in place
  std::string block_phase_;               // the deployment phase the open block shows
};

}  // namespace tools::road
