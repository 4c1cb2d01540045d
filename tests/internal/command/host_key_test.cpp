/*
 * Tests how the known-hosts path is chosen and how a refusal for unknown host keys is worded.
 * KnownHostsFileOf keeps an explicit path as it is; for an empty one it builds the path from the
 * account's home in the password database. UnknownHostKeys names every host in one message and
 * suggests one ssh-keyscan command per port. The error must carry the UnknownHostKey mark, which
 * an error rebuilt from its text alone does not.
 */
#include "internal/command/host_key.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace internal::command {
namespace {

// A user who moves HOME still has libssh read the home of the password
// database; the refusal must name that file, not the one HOME points to.
TEST(KnownHostsFileTest, TheAccountsOwnFileWhateverHomeSays) {
  EXPECT_EQ(KnownHostsFileOf("/etc/merix/known_hosts"), "/etc/merix/known_hosts");
  const passwd* account = ::getpwuid(::getuid());
  // Without a password entry the expected path cannot be built, so the test is skipped rather than
  // failed.
  if (account == nullptr) GTEST_SKIP() << "this user has no entry in the password database";
  const char* home = std::getenv("HOME");
  const std::string saved = home != nullptr ? home : "";
  ::setenv("HOME", "/nonexistent/elsewhere", 1);
  // HOME is pointed elsewhere only for this call and put back straight after, so later tests see
  // the environment as it was.
  const std::string file = KnownHostsFileOf("");
  if (home != nullptr)
    ::setenv("HOME", saved.c_str(), 1);
  else
    ::unsetenv("HOME");
  // A pw_dir ending in "/" gets no second slash: "/" gives "/.ssh/known_hosts", not
  // "//.ssh/known_hosts".
  EXPECT_EQ(file, std::string(account->pw_dir) + (std::string(account->pw_dir).ends_with("/") ? "" : "/") +
                      ".ssh/known_hosts");
}

TEST(UnknownHostKeysTest, OneRefusalNamesEveryHostAndOneScanPerPort) {
  const std::string file = "/root/.ssh/known_hosts";
  // In the third case the scans are grouped by port in ascending order: b on 22 comes first, then
  // a and c together on 2222. The host list in the message keeps the given order.
  struct Case {
    std::vector<HostPort> hosts;
    std::string text;
  } cases[] = {
      {{{"10.0.0.11", 22}},
       "ssh: host key of 10.0.0.11:22 is unknown: no entry in /root/.ssh/known_hosts; connection refused. Add the "
       "host's key after checking its fingerprint (ssh-keyscan -p 22 10.0.0.11 >> /root/.ssh/known_hosts)"},
      {{{"10.0.0.11", 22}, {"10.0.0.12", 22}},
       "ssh: host keys of 10.0.0.11:22 and 10.0.0.12:22 are unknown: no entry in /root/.ssh/known_hosts; connection "
       "refused. Add the hosts' keys after checking their fingerprints (ssh-keyscan -p 22 10.0.0.11 10.0.0.12 >> "
       "/root/.ssh/known_hosts)"},
      {{{"a", 2222}, {"b", 22}, {"c", 2222}},
       "ssh: host keys of a:2222, b:22 and c:2222 are unknown: no entry in /root/.ssh/known_hosts; connection "
       "refused. Add the hosts' keys after checking their fingerprints (ssh-keyscan -p 22 b >> "
       "/root/.ssh/known_hosts; ssh-keyscan -p 2222 a c >> /root/.ssh/known_hosts)"},
  };
  for (const auto& c : cases) {
    const kit::gerr::Error refusal = UnknownHostKeys(c.hosts, file);
    EXPECT_EQ(refusal.Text(), c.text);
    EXPECT_TRUE(refusal.Is(UnknownHostKey()));
  }
  // An error rebuilt from the text alone loses the mark, so callers must test with Is rather than
  // by matching the message.
  EXPECT_FALSE(kit::gerr::Error(UnknownHostKeys({{"a", 22}}, file).Text()).Is(UnknownHostKey()));
}

}  // namespace
}  // namespace internal::command
