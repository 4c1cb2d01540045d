#pragma once
// Writing a whole text to a descriptor. The lookup tool links nothing from
// the service's libraries (it is linked statically, and small), so it has its
// own. Safe from any thread.

#include <string_view>

namespace vesk_sdk::common {

// Writes all of `text` to `fd`, going on after interrupted and partial
// writes. False, with errno left as the failing write set it, when it could not.
bool WriteAll(int fd, std::string_view text);

}  // namespace vesk_sdk::common
