/*
 * Host submission checks: the body validator reads the InstallInfo through ReadBody, and
 * CheckHostSubmission applies the cross-field rules and then the per-value checks. Rule failures
 * are plain errors, while the value checks wrap theirs with NewErrorInvalidArgument.
 */
#include "creator/validators/host_submission.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include "internal/apierrors/apierrors.h"
#include "internal/command/address.h"

namespace creator::validators {

using internal::apierrors::NewErrorInvalidArgument;
using kit::gerr::Fail;
using kit::gerr::Result;

namespace {

// An sshAuth that is neither password nor keyfile skips both credential checks here and is refused
// later by CheckValuesTheRulesLeaveOpen.
Result<void> CheckRules(const message::InstallInfo& info) {
  const bool password = info.sshauth() == message::InstallInfo::password;
  const bool keyfile = info.sshauth() == message::InstallInfo::keyfile;
  if (password && info.sshpassword().empty()) {
    return Fail("sshPassword should not be empty when sshAuth is password");
  }
  if (keyfile && info.sshkeyfile().empty()) return Fail("sshKeyfile should not be empty when sshAuth is keyfile");
  // Example: nodeType 3 with hosts [a, b] fails here; with [a, b, c] it goes on to the master and
  // slave checks.
  if (info.hosts_size() != info.nodetype()) return Fail("the number of hosts should be equals to nodeType");
  // A single node needs no master or slave, so both may be empty.
  if (info.nodetype() == 1) return {};
  if (info.masterhost().empty() || info.slavehost().empty()) {
    return Fail("masterHost/slaveHost should not be empty when nodeType is cluster model");
  }
  if (info.masterhost() == info.slavehost()) return Fail("masterHost and slaveHost cannot be the same");
  // Duplicate hosts collapse; only membership is checked.
  const std::set<std::string> hosts(info.hosts().begin(), info.hosts().end());
  if (!hosts.contains(info.masterhost())) return Fail("masterHost not found in hosts");
  if (!hosts.contains(info.slavehost())) return Fail("slaveHost not found in hosts");
  return {};
}

Result<void> CheckValuesTheRulesLeaveOpen(const message::InstallInfo& info) {
  if (!message::InstallInfo_SshAuth_IsValid(info.sshauth())) {
    return Fail(NewErrorInvalidArgument(
        fmt::format("sshAuth {} is neither password (0) nor keyfile (1)", static_cast<int>(info.sshauth()))));
  }
  for (const std::string& host : info.hosts()) {
    if (!internal::command::IsHostAddress(host)) {
      return Fail(NewErrorInvalidArgument(fmt::format("host {:?} is neither an IP address nor a host name", host)));
    }
  }
  // Only adds anything when nodeType is 1, since otherwise CheckRules already required both names
  // to be among the hosts checked above; empty names pass.
  for (const std::string& host : {info.masterhost(), info.slavehost()}) {
    if (!host.empty() && !internal::command::IsHostAddress(host)) {
      return Fail(NewErrorInvalidArgument(fmt::format("host {:?} is neither an IP address nor a host name", host)));
    }
  }
  // Bounds are inclusive: 0 and 65536 fail, 22 passes.
  if (info.sshport() < 1 || info.sshport() > 65535) {
    return Fail(NewErrorInvalidArgument(fmt::format("sshPort {} is outside 1-65535", info.sshport())));
  }
  if (info.sshauth() == message::InstallInfo::keyfile) {
    struct stat st {};
    // stat follows symlinks, so a link to a readable regular file passes; access(2) checks read
    // permission for this process.
    if (::stat(info.sshkeyfile().c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        ::access(info.sshkeyfile().c_str(), R_OK) != 0) {
      return Fail(
          NewErrorInvalidArgument(fmt::format("sshKeyfile {} is not a readable regular file", info.sshkeyfile())));
    }
  }
  return {};
}

}  // namespace

// Presence only: for example, "sshPort": null passes here and is left to the proto read.
Result<void> submitInstallInfoCheckInstallInfoRequired(const BodyObject& body) {
  return Require(body, {"nodeType", "hosts", "sshAuth", "sshPort", "sshUsername"});
}

Result<void> submitInstallInfoValidateInstallInfoStructAndSetDefault(message::InstallInfo*) { return {}; }

// The body fills req's InstallInfo, not the request itself; creatorID comes from
// SubmitInstallInfoUrlParamValidateAndSetDefault.
Result<void> SubmitInstallInfoPostParamValidateAndSetDefault(const kit::ctx::Context& ctx, std::string_view body,
                                                             message::SubmitInstallInfoRequest* req) {
  message::InstallInfo* info = req->mutable_installinfo();
  if (auto ok = ReadBody(ctx, body, submitInstallInfoCheckInstallInfoRequired, info); !ok) return ok;
  return submitInstallInfoValidateInstallInfoStructAndSetDefault(info);
}

// The rules run first, so a request that breaks both gets the plain error, not the invalid
// argument.
Result<void> CheckHostSubmission(const message::InstallInfo& info) {
  if (auto ok = CheckRules(info); !ok) return ok;
  return CheckValuesTheRulesLeaveOpen(info);
}

}  // namespace creator::validators
