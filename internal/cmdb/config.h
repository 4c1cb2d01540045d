#pragma once
// Configuration section `cmdb`: the repository's open-API endpoint and the
// key pair every request is signed with.

#include <string>

namespace internal::cmdb {

struct CmdbClientConfig {
  std::string access_key;  // 24 hexadecimal digits, sent with each request
  std::string secret_key;  // 64 hexadecimal digits, the signing secret; never logged
  std::string host;        // host[:port] the requests connect to
  // The Host header value the repository's gateway serves its open API
  // under; empty sends `host`.
  std::string gateway_host;
};

}  // namespace internal::cmdb
