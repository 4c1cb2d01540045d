#pragma once
// The platform's login information as a host reports it: the raw text and the
// user and password taken from it. A record is never changed once built; hold
// it as std::shared_ptr<const VantrelInfo> and replace it whole.

#include <string>
#include <string_view>

#include "kit/gerr/error.h"

namespace creator::vantrel_info {

struct VantrelInfo {
  std::string User;
  std::string Password;
  std::string Raw;  // the whole text the host reported

  // Fills User ("vantrel", always) and Password from the last line that holds
  // "password:". That line must split at ": " into exactly two parts; the
  // second is the password, untrimmed.
  kit::gerr::Result<void> Parse(std::string_view text);
};

// A record with Raw = text, parsed.
kit::gerr::Result<VantrelInfo> NewVantrelInfo(std::string text);

}  // namespace creator::vantrel_info
