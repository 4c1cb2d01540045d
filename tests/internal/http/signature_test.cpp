/*
 * Compares SignedText and Signature against vectors made by an independent script, and pins down
 * EncodeQuery's name ordering and QueryEscape's escaping.
 */
#include "internal/http/signature.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "kit/fsx/fsx.h"

namespace internal::http {
namespace {

// Finds the vector file under MERIX_SOURCE_DIR, or under the working directory when that is unset,
// and throws on a read failure so the test stops with the file error.
nlohmann::json LoadVectors() {
  const char* root = std::getenv("MERIX_SOURCE_DIR");
  std::string path = std::string(root ? root : ".") + "/tests/internal/http/testdata/vectors.json";
  auto text = kit::fsx::ReadFile(path);
  if (!text) throw std::runtime_error(text.error().Text());
  return nlohmann::json::parse(*text);
}

// The vectors come from testdata/vectors.py, written with Python's hashlib and
// hmac only, so a shared misunderstanding of the signing rules cannot hide.
TEST(SignatureTest, MatchesIndependentVectors) {
  nlohmann::json all = LoadVectors();
  for (const auto& v : all["vectors"]) {
    SCOPED_TRACE(v["method"].get<std::string>() + " " + v["path"].get<std::string>());
    // Each vector supplies its own request parts; expires and the access key are shared by all
    // vectors, as is the secret key used below.
    SignInput in{.method = v["method"],
                 .path = v["path"],
                 .params = v["params"].get<std::map<std::string, std::string>>(),
                 .content_type = v["content_type"],
                 .body = v["body"].get_ref<const std::string&>(),
                 .expires = all["expires"],
                 .access_key = all["access_key"]};
    const std::string text = SignedText(in);
    EXPECT_EQ(text, v["text"].get<std::string>());
    EXPECT_EQ(Signature(text, all["secret_key"].get<std::string>()), v["signature"].get<std::string>());
  }
}

TEST(SignatureTest, QueryEncodingIsSortedAndEscaped) {
  EXPECT_EQ(EncodeQuery({{"signature", "s"}, {"expires", "1"}, {"accesskey", "a"}}),
            "accesskey=a&expires=1&signature=s");
  // Spaces become +, reserved characters and non-ASCII bytes are percent-encoded, and ~ - . _ are
  // kept as they are.
  EXPECT_EQ(QueryEscape("a b&c=d/é~-._"), "a+b%26c%3Dd%2F%C3%A9~-._");
  EXPECT_EQ(EncodeQuery({}), "");
}

}  // namespace
}  // namespace internal::http
