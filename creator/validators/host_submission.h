#pragma once
// Every check of a host submission: the body of POST /creator/:creatorID, the
// hosts to install on and how to reach them over SSH (message::InstallInfo).
// The checks run in this order and the first failure answers the request:
//
//  1. Its shape, when the controller reads the body
//     (SubmitInstallInfoPostParamValidateAndSetDefault, the steps of every
//     body validator in validators.h): the keys nodeType, hosts, sshAuth,
//     sshPort and sshUsername, by presence only, then the body read into the
//     InstallInfo. A failure is an invalid argument.
//  2. Its rules, when the service takes it (CheckHostSubmission): the
//     credential of the chosen authentication is given, there are nodeType
//     hosts, and a cluster names two different hosts of the list as master and
//     slave. A failure is a plain error (an internal-error reply).
//  3. What the rules leave open (CheckHostSubmission, after the rules): sshAuth
//     is password or keyfile, every host (master and slave included) is an IP
//     address or a host name that may stand unquoted in a command line
//     (internal/command/address.h), sshPort is within 1-65535, and a key
//     file is a readable regular file. A failure is an invalid argument.
//
// No state; any number of threads at once. The body validator's context must
// carry a logger (slog/context).

#include <string_view>

#include "creator/message/install_info.pb.h"
#include "creator/message/submit_install_info_request.pb.h"
#include "creator/validators/body.h"
#include "kit/ctx/context.h"
#include "kit/gerr/error.h"

namespace creator::validators {

// The body of POST /creator/:creatorID into req->installinfo().
kit::gerr::Result<void> SubmitInstallInfoPostParamValidateAndSetDefault(const kit::ctx::Context& ctx,
                                                                        std::string_view body,
                                                                        message::SubmitInstallInfoRequest* req);
// Its required-key check and further-rules hook (no further rules).
kit::gerr::Result<void> submitInstallInfoCheckInstallInfoRequired(const BodyObject& body);
kit::gerr::Result<void> submitInstallInfoValidateInstallInfoStructAndSetDefault(message::InstallInfo* info);

// The rules, then what they leave open; the first failure.
kit::gerr::Result<void> CheckHostSubmission(const message::InstallInfo& info);

}  // namespace creator::validators
