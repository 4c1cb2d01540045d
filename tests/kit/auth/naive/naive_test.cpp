/*
 * Tests reading an organisation number and a user name from the ORG and USER request headers.
 * OrgUserFromRequest returns both, or an error for the first problem found. Middleware stores the
 * identity on the exchange's context when the headers parse and stores nothing otherwise, and it
 * never refuses the request. A handler reads the identity back through OrgUserFrom.
 */
#include "kit/auth/naive/naive.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/testing/serving.h"

namespace kit::auth::naive {
namespace {

// Header names match in any case. The org must be a whole signed 64-bit decimal with at most one
// sign, so INT64_MAX passes and one more fails. When a header is repeated, the first value is
// used. An empty or missing org is reported before the user is looked at.
TEST(OrgUserFromRequestTest, ChecksOrgThenUser) {
  struct Case {
    httplib::Headers headers;
    std::string error;  // "" for success
    int64_t org = 0;
    std::string user = {};
  };
  const std::vector<Case> cases = {
      {{{"ORG", "12"}, {"USER", "u"}}, "", 12, "u"},
      {{{"org", "12"}, {"user", "u"}}, "", 12, "u"},
      {{{"ORG", "+12"}, {"USER", "u"}}, "", 12, "u"},
      {{{"ORG", "-7"}, {"USER", "u"}}, "", -7, "u"},
      {{{"ORG", "9223372036854775807"}, {"USER", "u"}}, "", INT64_MAX, "u"},
      {{{"ORG", "12"}, {"USER", "first"}, {"USER", "second"}}, "", 12, "first"},
      {{{"USER", "u"}}, "empty org"},
      {{{"ORG", ""}, {"USER", "u"}}, "empty org"},
      {{{"ORG", "abc"}, {"USER", "u"}}, "bad org: abc"},
      {{{"ORG", "abc"}}, "bad org: abc"},  // org is checked before user
      {{{"ORG", "9223372036854775808"}, {"USER", "u"}}, "bad org: 9223372036854775808"},
      {{{"ORG", "1.5"}, {"USER", "u"}}, "bad org: 1.5"},
      {{{"ORG", "+-1"}, {"USER", "u"}}, "bad org: +-1"},
      {{{"ORG", "++1"}, {"USER", "u"}}, "bad org: ++1"},
      {{{"ORG", "+"}, {"USER", "u"}}, "bad org: +"},
      {{{"ORG", "12"}}, "empty user"},
      {{{"ORG", "12"}, {"USER", ""}}, "empty user"},
  };
  for (const Case& c : cases) {
    httplib::Request req;
    req.headers = c.headers;
    auto got = OrgUserFromRequest(req);
    if (c.error.empty()) {
      // The error text is streamed only when the assertion fails, which is exactly when got holds
      // an error.
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(got->Org, c.org);
      EXPECT_EQ(got->User, c.user);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
}

// The handler prints org/user or none, so the body shows what the middleware stored. Every case
// answers 200, even with bad or absent headers.
TEST(MiddlewareTest, StoresTheIdentityOrNothingAndNeverRejects) {
  kit::http::Engine engine;
  engine.Use(Middleware());
  engine.Handle("GET", "/who", "Who", [](kit::http::Exchange& ex) {
    const OrgUser* id = OrgUserFrom(ex.ctx);
    ex.res.set_content(id ? std::to_string(id->Org) + "/" + id->User : "none", "text/plain");
  });
  // Requests reach the handler through the serving client, so each one passes the middleware
  // first.
  tests::testing::Serving serving(engine);
  auto client = serving.Client();
  struct Case {
    httplib::Headers headers;
    std::string body;
  };
  const std::vector<Case> cases = {
      {{{"ORG", "12"}, {"USER", "u"}}, "12/u"},
      {{{"ORG", "abc"}, {"USER", "u"}}, "none"},
      {{{"ORG", "12"}}, "none"},
      {{}, "none"},
  };
  for (const Case& c : cases) {
    // Each request carries its case's headers, and the body shows what the middleware stored for
    // them.
    auto res = client.Get("/who", c.headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, c.body);
  }
}

}  // namespace
}  // namespace kit::auth::naive
