#pragma once
// Reader of the mock file: one JSON array of services, each with its hosts.
// The whole file is parsed and checked before any service is looked at, so an
// error anywhere fails every lookup. Records may be objects (every key
// required, none twice, unknown keys skipped) or arrays of exactly their
// values in table order. Errors carry the line and column.
//
// Mock answers ignore weights: the lookup always takes a mock service's
// first host for a single answer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk_sdk/common/error.h"
#include "vesk_sdk/protos/vant_packet/messages.h"

namespace vesk_sdk::name_service {

inline constexpr std::string_view kNotFindName = "not find name";

struct MockHost {
  std::string ip;
  std::vector<std::string> tag;
  std::uint32_t port = 0;
  std::uint32_t weight = 0;

  bool operator==(const MockHost&) const = default;
};

struct MockService {
  std::string id;
  std::string service_name;
  std::vector<MockHost> hosts;
  std::int64_t ctime = 0;
  std::int64_t mtime = 0;

  bool operator==(const MockService&) const = default;
};

// Parses and checks a whole mock file's content. With `only`, every service is
// still checked but only the first one of that name is kept, without its tags.
// Files in the usual shape are read by ScanMockServices (mock_scan.h), any
// other content by the full reader below, which names every problem.
common::Result<std::vector<MockService>> ParseMockServices(const std::string& content,
                                                           std::optional<std::string_view> only = std::nullopt);

// ParseMockServices through the general JSON reader alone: the same answers,
// for every content, at several times the cost.
common::Result<std::vector<MockService>> ParseMockServicesWithJsonReader(
    std::string_view content, std::optional<std::string_view> only = std::nullopt);

// Reads the file at `path` (opened as given), and answers the hosts of the
// first service named `name` exactly; "not find name" when there is none. An
// "ip" that is not a dotted decimal IPv4 address fails the lookup.
common::Result<std::vector<protos::vant_packet::HostMessage>> read_mock_file(const std::string& path,
                                                                             std::string_view name);

}  // namespace vesk_sdk::name_service
