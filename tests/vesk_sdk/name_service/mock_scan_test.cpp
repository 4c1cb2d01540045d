// The fast mock-file reader against the full one: whatever the fast reader
// takes, it must answer exactly as the full reader does, in memory and read
// from a file through windows of every size; lookups keep the full reader's
// error texts byte for byte.
#include "vesk_sdk/name_service/mock_scan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "tests/testing/temp_dir.h"
#include "tests/vesk_sdk/name_service/random_edits.h"
#include "vesk_sdk/name_service/ipv4.h"
#include "vesk_sdk/name_service/mock_file.h"

namespace vesk_sdk::name_service {
namespace {

using Only = std::optional<std::string_view>;

// The names every case is also read for: none, a name present (twice in some
// cases), a name with escapes in some cases, and a name absent.
const Only kOnlies[] = {std::nullopt, Only("api"), Only("a\"pi"), Only("b"), Only("absent")};

// Only "no name" and a present name, for the 20000-edit loop where every extra name multiplies the
// work.
const Only kFewOnlies[] = {std::nullopt, Only("api")};

// Windows a file is read through: byte by byte, sizes that cut every token
// somewhere, and the lookup's own.
const std::size_t kWindows[] = {1, 2, 3, 7, 16, 61, kScanWindow};

// An anonymous file holding `content`, read from its start.
class MemFile {
 public:
  // `memfd_create` gives an unnamed file with no path in the temporary directory. A failed create
  // or a short write aborts the test binary at once.
  explicit MemFile(const std::string& content) : fd_(::memfd_create("mock", MFD_CLOEXEC)) {
    if (fd_ < 0 || ::write(fd_, content.data(), content.size()) != static_cast<ssize_t>(content.size())) std::abort();
  }
  ~MemFile() { ::close(fd_); }
  // Each `ScanMockFile` call reads the descriptor and moves its offset, so every window size must
  // start again from byte 0.
  int Rewound() const {
    ::lseek(fd_, 0, SEEK_SET);
    return fd_;
  }

 private:
  int fd_;
};

// Turns services into text so that a mismatch shows readable values. The `==` check beside it
// decides the result.
std::string Describe(const std::vector<MockService>& services) {
  std::string out;
  for (const auto& s : services) {
    out += "{" + s.id + "|" + s.service_name + "|" + std::to_string(s.ctime) + "|" + std::to_string(s.mtime);
    for (const auto& h : s.hosts) {
      out += " [" + h.ip + " " + std::to_string(h.port) + " " + std::to_string(h.weight);
      for (const auto& t : h.tag) out += " " + t;
      out += "]";
    }
    out += "}";
  }
  return out;
}

// Both readers over `content` for every name; the fast one, when it answers,
// in memory and through every window alike. Returns whether the fast reader
// took the content (for the names all alike).
bool ExpectSameAnswers(const std::string& what, const std::string& content, bool with_files = true,
                       std::span<const Only> onlies = kOnlies) {
  // `taken` is fixed by the first name, and every later name must agree. The fast reader is
  // expected to accept or decline based on the content alone, whatever name is asked for.
  std::optional<bool> taken;
  std::optional<MemFile> file;
  if (with_files) file.emplace(content);
  for (const Only& only : onlies) {
    const std::string label = what + " (only " + std::string(only.value_or("-")) + ")";
    // The full JSON reader's answer is the reference that both the fast reader and
    // `ParseMockServices` are measured against.
    const auto full = ParseMockServicesWithJsonReader(content, only);
    const auto fast = ScanMockServices(content, only);
    if (!taken) taken = fast.has_value();
    EXPECT_EQ(*taken, fast.has_value()) << label << ": taken for some names and not for others";
    // When the fast reader answers, the full reader must accept the content and give equal
    // services. When the fast reader declines, its answer says nothing about the full reader.
    if (fast) {
      EXPECT_TRUE(full) << label << ": the fast reader took what the full one refuses: " << full.error().Text();
      if (full) {
        EXPECT_EQ(Describe(*fast), Describe(*full)) << label;
        EXPECT_TRUE(*fast == *full) << label;
      }
    }
    // `ParseMockServices` is the path used by lookups. It must succeed exactly when the full
    // reader does, and copy its error text.
    const auto both = ParseMockServices(content, only);
    EXPECT_EQ(both.has_value(), full.has_value()) << label;
    if (both && full) {
      EXPECT_TRUE(*both == *full) << label;
    } else if (!both && !full) {
      EXPECT_EQ(both.error().Text(), full.error().Text()) << label;
    }
    // Without a file, only the in-memory comparisons run.
    if (!file) continue;
    for (std::size_t window : kWindows) {
      // Whether read in windows of 1 byte, of 61 bytes or of `kScanWindow`, a file must be
      // accepted or declined exactly as the same content in memory, with equal services.
      const auto scanned = ScanMockFile(file->Rewound(), only, window);
      EXPECT_EQ(scanned.has_value(), fast.has_value()) << label << ", window " << window;
      if (scanned && fast) {
        EXPECT_TRUE(*scanned == *fast) << label << ", window " << window;
      }
    }
  }
  // An empty name list leaves `taken` unset, which counts as not taken.
  return taken.value_or(false);
}

// `extra` is placed after mtime and before the closing brace, so it must start with a comma.
std::string Service(const std::string& name, const std::string& hosts, const std::string& extra = "") {
  return R"({"id":"i-)" + name + R"(","service_name":")" + name + R"(","hosts":)" + hosts + R"(,"ctime":1,"mtime":2)" +
         extra + "}";
}
const std::string kHost = R"({"ip":"10.0.0.1","tag":["a","b"],"port":80,"weight":5})";

// Services written as a generator of mock files writes them (spaces after
// ':' and ','), some names repeated.
std::string GeneratedFile(int count) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    if (i > 0) out += ", ";
    out += R"({"id": "id-)" + n + R"(", "service_name": ")" + (i % 7 == 3 ? std::string("api") : "svc-" + n) +
           R"(", "hosts": [{"ip": "10.)" + std::to_string(i % 250) + R"(.0.1", "tag": ["r)" + n + R"("], "port": )" +
           std::to_string(8000 + i) + R"(, "weight": )" + n + R"(}, {"ip": "10.0.)" + std::to_string(i % 250) +
           R"(.2", "tag": [], "port": 1, "weight": 0}], "ctime": 1700000000, "mtime": )" +
           std::to_string(1700000000 + i) + "}";
  }
  return out + "]";
}

TEST(ScanMockServicesTest, TakesTheUsualShapesAndAnswersAsTheFullReader) {
  struct Case {
    const char* what;
    std::string content;
  };
  const Case cases[] = {
      {"empty list", "[]"},
      {"empty list with white space everywhere", " \t\r\n[ \n ]\r\n "},
      {"generated file", GeneratedFile(40)},
      {"pretty printed",
       "[\n  {\n    \"id\": \"x\",\n    \"service_name\": \"api\",\n    \"hosts\": [\n      {\n"
       "        \"ip\": \"1.2.3.4\",\n        \"tag\": [\n          \"t\"\n        ],\n"
       "        \"port\": 1,\n\t\t\"weight\": 2\r\n      }\n    ],\n    \"ctime\": 3,\n"
       "    \"mtime\": 4\n  }\n]\n"},
      {"keys in any order", R"([{"mtime":5,"hosts":[{"weight":1,"port":2,"tag":[],"ip":"1.1.1.1"}],"ctime":-7,)"
                            R"("service_name":"api","id":""}])"},
      {"array records", R"([["i","api",[["1.2.3.4",["t","u"],4294967295,0],{"ip":"5.6.7.8","tag":[],"port":0,)"
                        R"("weight":0}],-123456789012345678,123456789012345678],)" +
                            Service("b", "[" + kHost + "]") + "]"},
      {"same name twice: the first kept", "[" + Service("api", "[" + kHost + "]") + "," +
                                              Service("api", R"([["9.9.9.9",[],1,1]])") + "," + Service("b", "[]") +
                                              "]"},
      {"unknown keys with every kind of value",
       "[" +
           Service("api",
                   R"([{"ipv6":"::1","ip":"1.1.1.1","tags":["x"],"tag":["y"],"ports":[1],"port":1,)"
                   R"("weighted":true,"weight":2,"w":null,"x":{"a":[{},[],"",-0.5e-3,1E+9,0,-1]}}])",
                   R"(,"idx":"not the id","hosts2":[[[]]],"id ":1,"z":false,"z":true,"deep":[[[[[[[[1]]]]]]]])") +
           "]"},
      {"unicode in strings", "[" + Service("\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", "[" + kHost + "]") + "," +
                                 Service("api",
                                         "[{\"ip\":\"1.1.1.1\",\"tag\":[\"\xC3\xA9 \xE2\x82\xAC\"],"
                                         R"("port":1,"weight":1}])") +
                                 "]"},
      {"zeros and extremes", R"([{"id":"z","service_name":"api","hosts":[{"ip":"0.0.0.0","tag":[],"port":0,)"
                             R"("weight":4294967295}],"ctime":-0,"mtime":999999999999999999}])"},
      {"address that is no address",
       "[" + Service("api", R"([{"ip":"10.0.0.256","tag":[],"port":1,"weight":1}])") + "]"},
      {"long strings", "[" +
                           Service(std::string(300, 'n'),
                                   R"([{"ip":")" + std::string(5000, '1') + R"(","tag":[],"port":1,"weight":1}])") +
                           "]"},
  };
  // Every case here is valid and must be accepted by the fast reader, with the same answers as the
  // full reader.
  for (const auto& c : cases) {
    EXPECT_TRUE(ExpectSameAnswers(c.what, c.content)) << c.what << ": not taken by the fast reader";
  }
}

TEST(ScanMockServicesTest, LeavesEverythingElseToTheFullReader) {
  const std::string host = kHost;
  struct Case {
    const char* what;
    std::string content;
  };
  const Case cases[] = {
      // Valid, but not in the fast reader's shape.
      {"escaped name", "[" + Service("a\\\"pi", "[]") + "]"},
      {"escaped key", R"([{"\u0069d":"x","service_name":"api","hosts":[],"ctime":1,"mtime":2}])"},
      {"escapes in a skipped value", "[" + Service("api", "[]", R"(,"note":"line\nbreak \ud83d\ude00")") + "]"},
      {"nineteen digits", R"([{"id":"x","service_name":"api","hosts":[],"ctime":9223372036854775807,"mtime":2}])"},
      {"smallest i64", R"([["x","api",[],-9223372036854775808,1]])"},
      {"negative zero port", "[" + Service("api", R"([["1.1.1.1",[],-0,1]])") + "]"},
      {"nesting deeper than the fast reader goes",
       "[" + Service("api", "[]", R"(,"d":)" + std::string(60, '[') + std::string(60, ']')) + "]"},
      // Errors: the full reader names them.
      {"escaped duplicate key", R"([{"id":"x","\u0069d":"y"}])"},
      {"duplicate key", R"([{"id":"a","id":"b"}])"},
      {"duplicate key in a whole record", "[" + Service("a", "[]", R"(,"service_name":"b")") + "]"},
      {"duplicate host key", "[" + Service("a", R"([{"port":1,"ip":"1.1.1.1","port":2}])") + "]"},
      {"duplicate key in a whole host",
       "[" + Service("a", R"([{"ip":"1.1.1.1","tag":[],"port":1,"weight":1,"tag":[]}])") + "]"},
      {"missing field", R"([{"id":"a","service_name":"a","hosts":[],"ctime":1}])"},
      {"missing host field", "[" + Service("a", R"([{"ip":"1.1.1.1","tag":[],"port":1}])") + "]"},
      {"fraction", R"([["i","a",[],1.0,1]])"},
      {"exponent", R"([["i","a",[],1e3,1]])"},
      {"leading zero", R"([["i","a",[],01,1]])"},
      {"port too large", "[" + Service("a", R"([["1.1.1.1",[],4294967296,1]])") + "]"},
      {"negative port", "[" + Service("a", R"([["1.1.1.1",[],-1,1]])") + "]"},
      {"i64 too large", R"([["i","a",[],99999999999999999999,1]])"},
      {"quoted number", "[" + Service("a", R"([["1.1.1.1",[],"80",1]])") + "]"},
      {"null string", R"([{"id":null}])"},
      {"null record", "[null]"},
      {"host array of 3", "[" + Service("a", R"([["1.1.1.1",[],1]])") + "]"},
      {"host array of 5", "[" + Service("a", R"([["1.1.1.1",[],1,1,1]])") + "]"},
      {"service array of 6", R"([["i","a",[],1,1,6]])"},
      {"top-level object", R"({"id":"a"})"},
      {"trailing comma in list", "[" + Service("a", "[]") + ",]"},
      {"trailing comma in record", R"([{"id":"a","service_name":"a","hosts":[],"ctime":1,"mtime":2,}])"},
      {"missing comma", "[" + Service("a", "[]") + Service("b", "[]") + "]"},
      {"trailing text", "[] x"},
      {"second array", "[][]"},
      {"byte order mark", "\xEF\xBB\xBF[]"},
      {"unterminated", "[" + Service("a", "[" + host)},
      {"unterminated string", R"([{"id":"a)"},
      {"control byte in a string", "[" + Service("a\tb", "[]") + "]"},
      {"NUL in a string", "[" + Service(std::string("a\0b", 3), "[]") + "]"},
      {"NUL after the list", std::string("[]\0", 3)},
      {"NUL inside the list", std::string("[\0]", 3)},
      {"invalid UTF-8 in a string", "[" + Service("\xC3\x28", "[]") + "]"},
      {"overlong UTF-8", "[" + Service("\xC0\xAF", "[]") + "]"},
      {"surrogate in UTF-8", "[" + Service("\xED\xA0\x80", "[]") + "]"},
      {"UTF-8 cut at the end of a string", "[" + Service("\xE4\xB8", "[]") + "]"},
      {"UTF-8 cut at the end of the file", "[\"\xF0\x9F\x98"},
      {"invalid UTF-8 outside strings", "[]\xFF"},
      {"bad literal in a skipped value", "[" + Service("a", "[]", R"(,"x":tru)") + "]"},
      {"bad number in a skipped value", "[" + Service("a", "[]", R"(,"x":-.5)") + "]"},
      {"empty file", ""},
      {"white space only", " \n"},
  };
  // Every case must be declined by the fast reader. `ExpectSameAnswers` still checks that
  // `ParseMockServices` and the full reader agree on success and error text.
  for (const auto& c : cases) {
    EXPECT_FALSE(ExpectSameAnswers(c.what, c.content)) << c.what << ": taken by the fast reader";
  }
}

// Random edits of a file that uses every shape the fast reader takes: each
// edited file it takes, the full reader must read to the same services.
TEST(ScanMockServicesTest, NeverDisagreesOnEditedFiles) {
  // The seed mixes compact and spaced records, both record and host forms, an unknown key holding
  // a float and `true`, and a two-byte UTF-8 name.
  const std::string valid =
      "[" + Service("api", "[" + kHost + R"(,["1.2.3.4",["t"],1,2]])", R"(,"x":[{"y":null,"z":[1.5e3,true]}])") +
      R"(,["i","b",[],1,2],{"service_name":")" + "\xC3\xA9" + R"(","id":"a","hosts":[],"ctime":-1,"mtime":0}, )" +
      R"({"id": "x", "service_name": "api", "hosts": [{"port": 1, "weight": 2, "ip": "9.9.9.9", "tag": []}], )" +
      R"("ctime": 12, "mtime": 34}])";
  ASSERT_TRUE(ExpectSameAnswers("valid start", valid));
  std::mt19937 rng(7);
  // The alphabet adds the two bytes of "é", a lone 0x80 continuation byte, and letters from the
  // field names, so edits can also damage keys and UTF-8.
  std::string alphabet = "[]{}\",:0123456789-.eE \t\n\\untrfalsipdgwh\xC3\xA9\x80";
  // The NUL is appended separately because a string literal would end at it.
  alphabet.push_back('\0');
  int taken = 0;
  int valid_edits = 0;
  constexpr int kRounds = 20000;
  for (int round = 0; round < kRounds; ++round) {
    const std::string input = RandomlyEdited(valid, rng, alphabet);
    // The full reader alone counts how many edits are still valid, for the checks after the loop.
    valid_edits += ParseMockServicesWithJsonReader(input).has_value();
    // Files for one edit in fifty: windows cut the same edits at other places.
    taken += ExpectSameAnswers("edit " + std::to_string(round) + ": " + input, input, round % 50 == 0, kFewOnlies);
    // The loop stops at the first failing edit so one fault does not print thousands of failures.
    if (HasFailure()) break;
  }
  // About one edit in twenty leaves a valid file; the fast reader must take
  // nearly all of those (the others hold an escape), or this test proves little.
  EXPECT_GT(valid_edits, kRounds / 40);
  EXPECT_GE(taken, valid_edits * 9 / 10);
}

class ReadMockFileScanTest : public ::testing::Test {
 protected:
  // Every call truncates and rewrites the same path, so each file in the loop replaces the one
  // before.
  std::string Write(const std::string& content) {
    const std::string path = tmp_.path() + "/services.json";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    return path;
  }
  tests::testing::TempDir tmp_;
};

// A lookup over a file gives what the full reader's services give, and its
// error texts when there is one.
TEST_F(ReadMockFileScanTest, LookupsAnswerAsTheFullReader) {
  // The cases are, in order: a file larger than the window; a plain file; an escaped name; a bad
  // address; trailing text; a backslash inserted inside some token; a record missing `hosts` after
  // a good one; and invalid UTF-8 in a string.
  const std::string files[] = {
      GeneratedFile(3000),  // larger than the window, services cut everywhere
      "[" + Service("api", R"([{"ip":"10.0.0.1","tag":[],"port":80,"weight":5},["10.0.0.2",[],81,0]])") + "]",
      "[" + Service("a\\\"pi", "[" + kHost + "]") + "]",
      "[" + Service("api", R"([["10.0.0.256",[],1,1]])") + "]",
      GeneratedFile(500) + " x",
      GeneratedFile(500).insert(30000, "\\"),
      "[" + Service("api", "[]") + "," + R"({"id":"x","service_name":"late"}])",
      "[\"\xC3\x28\"]",
  };
  for (const std::string& content : files) {
    const std::string path = Write(content);
    // "svc-2998" exists only in the 3000-service file, because 2998 % 7 is 2, not 3, so that
    // service keeps its own name.
    for (const char* name : {"api", "a\"pi", "svc-2998", "absent"}) {
      const auto got = read_mock_file(path, name);
      const auto full = ParseMockServicesWithJsonReader(content, name);
      const std::string label = content.substr(0, 60) + " / " + name;
      // The expected outcome is derived from the full reader. Its error text must come back
      // unchanged.
      if (!full) {
        ASSERT_FALSE(got) << label;
        EXPECT_EQ(got.error().Text(), full.error().Text()) << label;
        continue;
      }
      // With a name given, an empty result means no service has that name, so the lookup must
      // return `kNotFindName`.
      if (full->empty()) {
        ASSERT_FALSE(got) << label;
        EXPECT_EQ(got.error().Text(), kNotFindName) << label;
        continue;
      }
      std::vector<std::string> want;
      std::string bad_ip;
      // Only the first matching service is used. If any of its addresses fails `ParseIpv4`, the
      // lookup must fail and name the first bad address.
      for (const auto& h : full->front().hosts) {
        auto address = ParseIpv4(h.ip);
        if (!address && bad_ip.empty()) bad_ip = h.ip;
        if (address)
          want.push_back(std::to_string(*address) + ":" + std::to_string(h.port) + ":" + std::to_string(h.weight));
      }
      if (!bad_ip.empty()) {
        ASSERT_FALSE(got) << label;
        EXPECT_EQ(got.error().Text(), "invalid IP address syntax: " + bad_ip) << label;
        continue;
      }
      ASSERT_TRUE(got) << label << ": " << got.error().Text();
      std::vector<std::string> have;
      for (const auto& h : *got) {
        // The result's fields are optionals, so absent values print as 0 and still show up as a
        // mismatch.
        have.push_back(std::to_string(h.address.value_or(0)) + ":" + std::to_string(h.port.value_or(0)) + ":" +
                       std::to_string(h.weight.value_or(0)));
      }
      EXPECT_EQ(have, want) << label;
    }
  }
}

}  // namespace
}  // namespace vesk_sdk::name_service
