/*
 * Sends merixd requests through cpp-httplib and turns each response into a Reply. Each call builds
 * a fresh client through MakeClient, so timeouts are set per call and no connection is shared
 * between calls. A transport failure becomes an error naming the method, path, base URL and
 * httplib's reason, while any HTTP status, error statuses included, comes back as a Reply for the
 * caller to judge.
 */
#include "tools/road/api.h"

#include <httplib.h>

#include "kit/fsx/fsx.h"
#include "kit/path/path.h"

namespace tools::road {
namespace {

// Deployments and host checks answer within seconds here; the bound only
// keeps a stuck service from hanging the driver for ever.
constexpr time_t kReadTimeoutSeconds = 300;

// Parsing with exceptions off yields a discarded value for a non-JSON body, which is turned into
// null so callers test one case; a plain-text 502 page, for example, gives status 502, the text in
// body, and null json.
Reply ToReply(const httplib::Response& res) {
  Reply reply;
  reply.status = res.status;
  reply.body = res.body;
  reply.json = Json::parse(res.body, nullptr, false);
  if (reply.json.is_discarded()) reply.json = nullptr;
  return reply;
}

// Connecting gets 5 seconds, while reads and writes share the longer bound so slow deployments are
// not cut off.
httplib::Client MakeClient(const std::string& host, int port) {
  httplib::Client client(host, port);
  client.set_connection_timeout(5, 0);
  client.set_read_timeout(kReadTimeoutSeconds, 0);
  client.set_write_timeout(kReadTimeoutSeconds, 0);
  return client;
}

}  // namespace

// All four checks are needed: a 200 with a non-JSON body, a JSON array, an envelope without code,
// or one with code 1 each counts as not ok.
bool Reply::Ok() const { return status == 200 && json.is_object() && json.contains("code") && json["code"] == 0; }

// The contains check matters because operator[] on a const json requires the key to exist; the
// static null gives callers a reference that stays valid when data is absent.
const Json& Reply::Data() const {
  static const Json kNull = nullptr;
  if (!json.is_object() || !json.contains("data")) return kNull;
  return json["data"];
}

MerixdApi::MerixdApi(std::string host, int port) : host_(std::move(host)), port_(port) {}

std::string MerixdApi::BaseUrl() const { return "http://" + host_ + ":" + std::to_string(port_); }

kit::gerr::Result<Reply> MerixdApi::Call(std::string_view method, const std::string& path,
                                         const std::string& body) const {
  httplib::Client client = MakeClient(host_, port_);
  const char* type = "application/json";
  // Unknown methods are refused before any request is sent, so the chain below can treat
  // everything that is not GET, POST or PUT as DELETE.
  if (method != "GET" && method != "POST" && method != "PUT" && method != "DELETE") {
    return kit::gerr::Fail("unknown method " + std::string(method));
  }
  // A DELETE carries a body and content type only when a body was given.
  httplib::Result r = method == "GET"    ? client.Get(path)
                      : method == "POST" ? client.Post(path, body, type)
                      : method == "PUT"  ? client.Put(path, body, type)
                      : body.empty()     ? client.Delete(path)
                                         : client.Delete(path, body, type);
  if (!r) {
    return kit::gerr::Fail(std::string(method) + " " + path + ": no reply from merixd at " + BaseUrl() + " (" +
                           httplib::to_string(r.error()) + ")");
  }
  return ToReply(*r);
}

kit::gerr::Result<Reply> MerixdApi::Upload(const std::string& path, const std::string& field,
                                           const std::string& file_path) const {
  auto content = kit::fsx::ReadFile(file_path);
  if (!content) return std::unexpected(content.error());
  httplib::Client client = MakeClient(host_, port_);
  // The file goes under its base name with type application/gzip, whatever its contents.
  httplib::MultipartFormDataItems items = {
      {field, std::move(*content), kit::path::Base(file_path), "application/gzip"}};
  httplib::Result r = client.Post(path, items);
  if (!r) {
    return kit::gerr::Fail("POST " + path + ": no reply from merixd at " + BaseUrl() + " (" +
                           httplib::to_string(r.error()) + ")");
  }
  return ToReply(*r);
}

}  // namespace tools::road
