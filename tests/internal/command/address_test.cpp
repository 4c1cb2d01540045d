#include "internal/command/address.h"

#include <gtest/gtest.h>

#include <string>

namespace internal::command {
namespace {

// The one rule for a submitted host and for a host put unquoted into a
// command line.
TEST(IsHostAddressTest, Table) {
  struct Case {
    std::string host;
    bool want;
  } cases[] = {
      {"192.168.1.20", true},
      {"fe80::1", true},
      {"::ffff:10.0.0.1", true},
      {"localhost", true},
      {"host-2.Example.com", true},
      {"a", true},
      {std::string(253, 'a'), true},
      {"", false},
      {std::string(254, 'a'), false},
      {"-oProxyCommand=x", false},
      {".hidden", false},
      {"..", false},
      {"10.0.0.1;reboot", false},
      {"a b", false},
      {"host_1", false},
      {"h\xe9te", false},  // not ASCII, whatever the locale
      {"h\xc3\xa9te", false},
      {"a\nb", false},
      {std::string("a\0b", 3), false},
      {"[::1]", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsHostAddress(c.host), c.want) << c.host;
}

}  // namespace
}  // namespace internal::command
