/*
 * Tests the strict JSON reader for mock service files, the dotted-decimal IPv4 parser and
 * formatter, and the `read_mock_file` lookup built on them. `ParseMockServices` accepts services
 * as objects or five-element arrays and hosts as objects or four-element arrays, and skips unknown
 * keys. It refuses everything else with a message ending in " at line L column C".
 * `read_mock_file` parses the entire file, takes the first service whose name matches exactly, and
 * converts only that service's addresses with `ParseIpv4`, failing with `kNotFindName` when no
 * service matches.
 */
#include "vesk_sdk/name_service/mock_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <string>

#include "tests/testing/temp_dir.h"
#include "tests/vesk_sdk/name_service/random_edits.h"
#include "vesk_sdk/name_service/ipv4.h"

namespace vesk_sdk::name_service {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// A valid service whose hosts are given as JSON text.
std::string Service(const std::string& name, const std::string& hosts) {
  // The record has id "i-" + name, ctime 1 and mtime 2. `hosts` must already be a JSON array.
  return R"({"id":"i-)" + name + R"(","service_name":")" + name + R"(","hosts":)" + hosts + R"(,"ctime":1,"mtime":2})";
}
// A host in object form with every required field and one tag.
const std::string kHost = R"({"ip":"10.0.0.1","tag":["a"],"port":80,"weight":5})";

TEST(ParseMockServicesTest, AcceptsObjectAndArrayRecordsAndSkipsUnknownKeys) {
  // Leading white space and a trailing newline must be accepted. The third record puts its keys in
  // a different order, adds unknown keys holding nested values and nulls, and uses -0 for ctime.
  const std::string content = " \t\r\n[\n" + Service("api", "[" + kHost + R"(,["1.2.3.4",["t","u"],4294967295,0]])") +
                              R"(,["i2","db",[],-9223372036854775808,9223372036854775807],)" +
                              R"({"extra":{"deep":[1,{"x":null}],"n":null},"id":"","service_name":"x",)" +
                              R"("hosts":[{"more":[[]],"weight":0,"port":0,"tag":[],"ip":"0.0.0.0","z":1.5}],)" +
                              R"("ctime":-0,"mtime":0,"tail":"v"}])" + "\n";
  auto services = ParseMockServices(content);
  ASSERT_TRUE(services) << services.error().Text();
  ASSERT_EQ(services->size(), 3u);
  const auto& api = (*services)[0];
  EXPECT_EQ(api.id, "i-api");
  ASSERT_EQ(api.hosts.size(), 2u);
  EXPECT_EQ(api.hosts[0].tag, std::vector<std::string>{"a"});
  EXPECT_EQ(api.hosts[1].ip, "1.2.3.4");
  EXPECT_EQ(api.hosts[1].tag, (std::vector<std::string>{"t", "u"}));
  EXPECT_EQ(api.hosts[1].port, 4294967295u);
  EXPECT_EQ((*services)[1].service_name, "db");
  EXPECT_TRUE((*services)[1].hosts.empty());
  // -9223372036854775808 must read as the smallest i64. The strictness table shows that the same
  // number without the minus sign fails.
  EXPECT_EQ((*services)[1].ctime, INT64_MIN);
  EXPECT_EQ((*services)[1].mtime, INT64_MAX);
  EXPECT_EQ((*services)[2].hosts[0].ip, "0.0.0.0");
}

// Each error must contain the expected text and end with a position, as the regex check below
// requires.
TEST(ParseMockServicesTest, StrictnessTable) {
  const std::string good_host = kHost;
  struct Case {
    const char* what;
    std::string content;
    const char* error;  // expected text before " at line L column C"
  };
  const Case cases[] = {
      {"missing id", R"([{"service_name":"a","hosts":[],"ctime":1,"mtime":2}])", "missing field `id`"},
      {"missing service_name", R"([{"id":"a","hosts":[],"ctime":1,"mtime":2}])", "missing field `service_name`"},
      {"missing hosts", R"([{"id":"a","service_name":"a","ctime":1,"mtime":2}])", "missing field `hosts`"},
      {"missing ctime", R"([{"id":"a","service_name":"a","hosts":[],"mtime":2}])", "missing field `ctime`"},
      {"missing mtime", R"([{"id":"a","service_name":"a","hosts":[],"ctime":1}])", "missing field `mtime`"},
      {"missing ip", "[" + Service("a", R"([{"tag":[],"port":1,"weight":1}])") + "]", "missing field `ip`"},
      {"missing tag", "[" + Service("a", R"([{"ip":"1.1.1.1","port":1,"weight":1}])") + "]", "missing field `tag`"},
      {"missing port", "[" + Service("a", R"([{"ip":"1.1.1.1","tag":[],"weight":1}])") + "]", "missing field `port`"},
      {"missing weight", "[" + Service("a", R"([{"ip":"1.1.1.1","tag":[],"port":1}])") + "]", "missing field `weight`"},
      {"duplicate service key", R"([{"id":"a","id":"b"}])", "duplicate field `id`"},
      {"duplicate host key", "[" + Service("a", R"([{"port":1,"ip":"1.1.1.1","port":2}])") + "]",
       "duplicate field `port`"},
      {"null string", R"([{"id":null}])", "invalid type: null, expected a string"},
      {"null record", "[null]", "invalid type: null, expected struct Service"},
      {"null host", "[" + Service("a", "[null]") + "]", "invalid type: null, expected struct Host"},
      {"null tag", "[" + Service("a", R"([["1.1.1.1",[null],1,1]])") + "]", "invalid type: null, expected a string"},
      {"fraction", "[" + Service("a", R"([["1.1.1.1",[],1.5,1]])") + "]",
       "invalid type: floating point `1.5`, expected u32"},
      {"exponent", R"([["i","a",[],1e3,1]])", "invalid type: floating point `1e3`, expected i64"},
      {"quoted number", "[" + Service("a", R"([["1.1.1.1",[],"80",1]])") + "]",
       "invalid type: string \"80\", expected u32"},
      {"negative port", "[" + Service("a", R"([["1.1.1.1",[],-1,1]])") + "]",
       "invalid value: integer `-1`, expected u32"},
      {"port too large", "[" + Service("a", R"([["1.1.1.1",[],4294967296,1]])") + "]",
       "invalid value: integer `4294967296`, expected u32"},
      {"ctime too large", R"([["i","a",[],9223372036854775808,1]])",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"boolean ip", "[" + Service("a", R"([[true,[],1,1]])") + "]", "invalid type: boolean `true`, expected a string"},
      {"hosts not a list", R"([["i","a",{},1,1]])", "invalid type: map, expected a sequence"},
      {"tag a string", "[" + Service("a", R"([["1.1.1.1","t",1,1]])") + "]",
       "invalid type: string \"t\", expected a sequence"},
      {"host array of 3", "[" + Service("a", R"([["1.1.1.1",[],1]])") + "]",
       "invalid length 3, expected struct Host with 4 elements"},
      {"host array of 5", "[" + Service("a", R"([["1.1.1.1",[],1,1,{"x":[]}]])") + "]",
       "invalid length 5, expected struct Host with 4 elements"},
      {"service array of 6", R"([["i","a",[],1,1,6]])", "invalid length 6, expected struct Service with 5 elements"},
      {"service array of 4", R"([["i","a",[],1]])", "invalid length 4, expected struct Service with 5 elements"},
      {"top-level object", R"({"id":"a"})", "invalid type: map, expected a sequence"},
      {"top-level string", R"("x")", "invalid type: string \"x\", expected a sequence"},
      {"trailing text", "[] x", "trailing characters"},
      {"second array", "[][]", "trailing characters"},
      {"byte order mark", "\xEF\xBB\xBF[]", "expected value"},
      {"invalid UTF-8", "[\"\xC3\x28\"]", "stream did not contain valid UTF-8"},
      {"invalid UTF-8 outside strings", "[]\xFF", "stream did not contain valid UTF-8"},
      {"comment", "[/* none */]", "expected value"},
      {"empty file", "", "EOF while parsing a value"},
      {"white space only", " \n", "EOF while parsing a value"},
      {"unterminated array", "[", "EOF while parsing a list"},
      {"unterminated record", R"([{"id":"a")", "EOF while parsing an object"},
      {"single quotes", "['a']", "expected value"},
  };
  // A case fails if it parses at all, if its text lacks the expected words, or if it has no
  // position.
  for (const auto& c : cases) {
    auto got = ParseMockServices(c.content);
    ASSERT_FALSE(got) << c.what;
    EXPECT_THAT(got.error().Text(), HasSubstr(c.error)) << c.what;
    EXPECT_THAT(got.error().Text(), MatchesRegex(".* at line [0-9]+ column [0-9]+")) << c.what;
  }
}

TEST(ParseMockServicesTest, ErrorsNameTheLineAndColumn) {
  auto got = ParseMockServices("[\n  {\"id\": \"a\",\n   \"id\": \"b\"}]");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "duplicate field `id` at line 3 column 7");
  got = ParseMockServices("[\n [\"i\", \"a\", [], 1, 1]\n] x");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "trailing characters at line 3 column 3");
}

// Mutated files must parse or fail cleanly (run under the sanitizers in CI).
TEST(ParseMockServicesTest, SurvivesMutatedInput) {
  const std::string valid =
      "[" + Service("api", "[" + kHost + R"(,["1.2.3.4",["t"],1,2]])") +
      R"(,["i","b",[],1,2],{"x":[{"y":null}],"id":"a","service_name":"\u00e9","hosts":[],"ctime":-1,"mtime":0}])";
  ASSERT_TRUE(ParseMockServices(valid));
  // A fixed seed makes the 20000 edits the same on every run, so a failing input can be
  // reproduced.
  std::mt19937 rng(99);
  const std::string alphabet = "[]{}\",:0123456789-.eE \\untrfals";
  for (int round = 0; round < 20000; ++round) {
    const std::string input = RandomlyEdited(valid, rng, alphabet);
    // Odd rounds filter for "api", so the filtering path also meets broken input.
    auto got = ParseMockServices(input, round % 2 ? std::optional<std::string_view>("api") : std::nullopt);
    if (!got) {
      // A refused edit must still report a position, which shows that every failure path attaches
      // one.
      EXPECT_NE(got.error().Text().find(" at line "), std::string::npos) << input;
    }
  }
}

TEST(Ipv4Test, StrictDottedDecimal) {
  const std::pair<const char*, std::uint32_t> good[] = {
      {"0.0.0.0", 0},           {"255.255.255.255", 0xFFFFFFFF},
      {"10.0.0.1", 0x0A000001}, {"010.0.0.1", 0x0A000001},  // up to three digits, read as decimal
      {"1.2.3.4", 0x01020304},
  };
  for (auto [text, want] : good) {
    auto got = ParseIpv4(text);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(*got, want) << text;
    if (std::string_view(text) != "010.0.0.1") {
      EXPECT_EQ(FormatIpv4(want), text);
    }
  }
  // Refused: an octet above 255, too few or too many parts, surrounding spaces, four digits, a hex
  // prefix, empty parts, and a sign.
  for (const char* bad : {"10.0.0.256", "10.0.0", "::1", " 1.2.3.4", "1.2.3.4 ", "1.2.3.4.5", "1234.0.0.1", "0x1.0.0.1",
                          "1..2.3", "", "1.2.3.", ".1.2.3", "0001.2.3.4", "1.2.3.-4", "1.2.3.+4"}) {
    EXPECT_FALSE(ParseIpv4(bad)) << bad;
  }
}

class ReadMockFileTest : public ::testing::Test {
 protected:
  std::string path() const { return dir_ + "/services.json"; }
  void Write(const std::string& content) const { std::ofstream(path(), std::ios::binary) << content; }

  // `tmp_` is declared before `dir_` so that it is initialised first.
  tests::testing::TempDir tmp_;
  const std::string dir_ = tmp_.path();
};

TEST_F(ReadMockFileTest, FirstServiceOfTheExactNameAnswers) {
  // Two services are named "api", and "API" has an empty host list.
  Write("[" + Service("api", "[" + kHost + R"(,["10.0.0.2",[],81,0]])") + "," +
        Service("api", R"([["9.9.9.9",[],1,1]])") + "," + Service("API", "[]") + "]");
  auto hosts = read_mock_file(path(), "api");
  ASSERT_TRUE(hosts) << hosts.error().Text();
  ASSERT_EQ(hosts->size(), 2u);
  EXPECT_EQ((*hosts)[0].address, 0x0A000001u);
  EXPECT_EQ((*hosts)[0].port, 80u);
  EXPECT_EQ((*hosts)[0].weight, 5u);
  // `address`, `port` and `weight` are filled from the file, and `num4` stays empty.
  EXPECT_FALSE((*hosts)[0].num4.has_value());
  EXPECT_EQ((*hosts)[1].address, 0x0A000002u);

  hosts = read_mock_file(path(), "API");
  ASSERT_TRUE(hosts);
  // A matching service with no hosts is a successful empty answer, not a `kNotFindName`.
  EXPECT_TRUE(hosts->empty());
  // Matching is exact and case-sensitive, so "Api" matches neither "api" nor "API".
  EXPECT_EQ(read_mock_file(path(), "Api").error().Text(), kNotFindName);
  EXPECT_EQ(read_mock_file(path(), "").error().Text(), kNotFindName);
}

TEST_F(ReadMockFileTest, EmptyArrayFindsNothing) {
  Write("[]");
  EXPECT_EQ(read_mock_file(path(), "api").error().Text(), kNotFindName);
}

TEST_F(ReadMockFileTest, OnlyTheChosenServicesAddressesAreChecked) {
  Write("[" + Service("good", "[" + kHost + "]") + "," + Service("bad", R"([["10.0.0.256",[],1,1]])") + "]");
  EXPECT_TRUE(read_mock_file(path(), "good"));
  auto bad = read_mock_file(path(), "bad");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), HasSubstr("10.0.0.256"));
}

TEST_F(ReadMockFileTest, AnErrorAnywhereFailsEveryLookup) {
  // The record after "good" lacks `hosts`. Because the whole file is parsed before any lookup, the
  // lookup for "good" fails too.
  Write("[" + Service("good", "[" + kHost + "]") + "," + R"({"id":"x","service_name":"late"}])");
  auto got = read_mock_file(path(), "good");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Text(), HasSubstr("missing field `hosts`"));
}

TEST_F(ReadMockFileTest, UnreadableFileGivesTheSystemText) {
  auto got = read_mock_file(dir_ + "/absent.json", "api");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Text(), HasSubstr("No such file or directory"));
  // Both a directory and an empty path fail at the read, before any parsing.
  EXPECT_FALSE(read_mock_file(dir_, "api"));  // a directory cannot be read as a file
  EXPECT_FALSE(read_mock_file("", "api"));
}

}  // namespace
}  // namespace vesk_sdk::name_service
