#pragma once
// What vesk prints for a lookup result, and with which exit status. Every
// line goes to standard output, a lookup failure included.

#include <string>

#include "vesk_sdk/common/error.h"
#include "vesk_sdk/name_service/service_entry.h"

namespace cmd::vesk {

inline constexpr int kExitOk = 0;
inline constexpr int kExitLookupFailed = 1;  // also the status of a usage error
inline constexpr int kExitNegativeCode = 2;
inline constexpr int kExitInternalFault = 101;  // stdout not writable, or any other fault

struct Rendered {
  std::string stdout_text;
  int exit_status = kExitOk;
};

Rendered Render(const vesk_sdk::common::Result<vesk_sdk::name_service::ServiceHost>& result);
Rendered Render(const vesk_sdk::common::Result<vesk_sdk::name_service::ServiceHostList>& result);

}  // namespace cmd::vesk
