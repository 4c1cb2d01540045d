/*
 * Tests EmptyRepositoryKeys, which edits lines to set access_key and secret_key under the
 * top-level cmdb map to "". Output must equal input byte for byte apart from those values, which
 * also lose their trailing comments. Keys under other maps, blank lines, comment lines and CRLF
 * endings stay as they were. Forms that editing lines cannot change, such as flow maps, block
 * scalars, aliases, quoted keys and broken YAML, must return an error instead.
 */
#include "internal/pkgbuilder/conf_keys.h"

#include <gtest/gtest.h>

namespace internal::pkgbuilder {
namespace {

TEST(EmptyRepositoryKeysTest, EmptiesBothKeysAndKeepsEveryOtherByte) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"cmdb:\n  access_key: ak0123\n  secret_key: sk0123 # secret\n  host: h\n",
       "cmdb:\n  access_key: \"\"\n  secret_key: \"\"\n  host: h\n"},
      {"log:\n  level: info\r\ncmdb:   # repo\r\n\r\n    # keys\r\n    secret_key: 'sk0123'\r\nend: 1\r\n",
       "log:\n  level: info\r\ncmdb:   # repo\r\n\r\n    # keys\r\n    secret_key: \"\"\r\nend: 1\r\n"},
      {"cmdb:\n  host: h\nother:\n  access_key: keep\n", "cmdb:\n  host: h\nother:\n  access_key: keep\n"},
      {"cmdb:\n  access_key:\n  secret_key: \"\"\n", "cmdb:\n  access_key: \"\"\n  secret_key: \"\"\n"},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto r = EmptyRepositoryKeys(c.in);
    ASSERT_TRUE(r) << c.in << r.error().Text();
    EXPECT_EQ(*r, c.out);
  }
}

TEST(EmptyRepositoryKeysTest, FormsTheLineEditorCannotChangeFailInsteadOfLeaking) {
  for (std::string in : {
           "cmdb: {access_key: ak0123, secret_key: sk0123}\n",
           "cmdb:\n  secret_key: >\n    sk0123\n",
           "keys: &k sk0123\ncmdb:\n  secret_key: *k\n",
           "cmdb:\n  \"secret_key\": sk0123\n",
           "cmdb: [\n",
       }) {
    // Every input here must give an error, so a key value the editor could not reach is never
    // returned unchanged.
    auto r = EmptyRepositoryKeys(in);
    EXPECT_FALSE(r) << in << " gave " << (r ? *r : "");
  }
}

}  // namespace
}  // namespace internal::pkgbuilder
