/*
 * Checks weighted host selection, result codes and freshness for service entries. EntryWithWeights
 * builds an agent entry whose host n has address 10.0.0.n, port 8000+n and the given weight.
 * Injected Draw functions replace randomness, so each pick is predictable. pick_host is driven
 * through wrapped running sums, zero totals, entries without sums and a real uniform draw.
 * ResultCode, IsFresh and list_hosts are checked at fixed millisecond clock readings.
 */
#include "vesk_sdk/name_service/service_entry.h"

#include <gtest/gtest.h>

#include <random>

namespace vesk_sdk::name_service {
namespace {

using protos::vant_packet::HostMessage;

ServiceEntry EntryWithWeights(std::initializer_list<std::optional<std::uint32_t>> weights, std::int64_t seq = 0,
                              std::int64_t updated = 0) {
  std::vector<HostMessage> hosts;
  std::uint32_t n = 0;
  for (auto w : weights) {
    HostMessage h;
    h.address = 0x0A000000 + n;
    h.port = 8000 + n;
    h.weight = w;
    hosts.push_back(h);
    ++n;
  }
  return MakeAgentEntry(std::move(hosts), seq, updated);
}

// A Draw that ignores the total it is given and always returns r.
Draw Fixed(std::uint32_t r) {
  return [r](std::uint32_t) { return r; };
}

// With weights 0xFFFFFFFF and 2 the second sum is 2^32+1, kept as 1, and the missing third weight
// adds nothing, so total is also 1.
TEST(ServiceEntryTest, RunningSumsWrapModulo2To32) {
  auto e = EntryWithWeights({1, 3});
  EXPECT_EQ(e.cumulative, (std::vector<std::uint32_t>{1, 4}));
  EXPECT_EQ(e.total, 4u);
  e = EntryWithWeights({0xFFFFFFFF, 2, std::nullopt});
  EXPECT_EQ(e.cumulative, (std::vector<std::uint32_t>{0xFFFFFFFF, 1, 1}));
  EXPECT_EQ(e.total, 1u);
}

TEST(PickHostTest, TableWithInjectedDraw) {
  struct Case {
    const char* what;
    ServiceEntry entry;
    std::uint32_t r;
    std::uint32_t want_port;
  };
  // The expectations fit picking the first index with r < cumulative[i]. For weights 1,3 the sums
  // are 1,4, so r=0 picks host 0 and r=1 or r=3 pick host 1. Weights 0,7 give sums 0,7, and r=0
  // skips the empty first host.
  const Case cases[] = {
      {"1,3 r=0", EntryWithWeights({1, 3}), 0, 8000},
      {"1,3 r=1", EntryWithWeights({1, 3}), 1, 8001},
      {"1,3 r=3", EntryWithWeights({1, 3}), 3, 8001},
      {"0,0,0", EntryWithWeights({0, 0, 0}), 99, 8000},  // total 0: no draw, first host
      {"5,0 r=4", EntryWithWeights({5, 0}), 4, 8000},
      {"0,7", EntryWithWeights({0, 7}), 0, 8001},
      {"missing weights are 0", EntryWithWeights({std::nullopt, 2}), 1, 8001},
      // Sums past 2^32 wrap: cumulative [2^32-1, 1], total 1, so r = 0 < 2^32-1 picks host 0.
      {"wrapped", EntryWithWeights({0xFFFFFFFF, 2}), 0, 8000},
      // No index with r < cumulative[i]: the first host.
      {"no match", EntryWithWeights({0xFFFFFFFF, 2, 0}), 0xFFFFFFFF, 8000},
  };
  for (const auto& c : cases) {
    bool drew = false;
    Draw draw = [&](std::uint32_t total) {
      drew = true;
      EXPECT_EQ(total, c.entry.total) << c.what;
      return c.r;
    };
    auto host = pick_host(c.entry, false, 0, draw);
    ASSERT_TRUE(host) << c.what;
    EXPECT_EQ(host->port, c.want_port) << c.what;
    // The draw must run exactly when total is nonzero, and it must receive that total.
    EXPECT_EQ(drew, c.entry.total != 0) << c.what;
  }
}

TEST(PickHostTest, EmptyAndMockEntries) {
  // An entry with no hosts yields no host rather than a default one.
  EXPECT_FALSE(pick_host(EntryWithWeights({}), false, 0, Fixed(0)));
  ServiceEntry mock;  // mock entries have hosts but no running sums: always the first host
  mock.hosts.push_back(HostMessage{.address = 0x7F000001, .port = 1, .weight = 9});
  mock.hosts.push_back(HostMessage{.address = 0x7F000002, .port = 2, .weight = 9});
  auto host = pick_host(mock, false, 0, Fixed(1));
  ASSERT_TRUE(host);
  EXPECT_EQ(host->ip, "127.0.0.1");
  // Absent address and port read as zero.
  ServiceEntry bare;
  bare.hosts.push_back(HostMessage{});
  host = pick_host(bare, false, 0, Fixed(0));
  ASSERT_TRUE(host);
  EXPECT_EQ(host->ip, "0.0.0.0");
  EXPECT_EQ(host->port, 0u);
}

TEST(PickHostTest, RealDrawFollowsTheWeights) {
  auto e = EntryWithWeights({1, 3, 0});
  std::mt19937 rng(7);
  // Draws are uniform in 0..total-1, the range the r < cumulative[i] rule expects; the fixed seed
  // makes the counts the same on every run.
  Draw draw = [&](std::uint32_t total) { return std::uniform_int_distribution<std::uint32_t>(0, total - 1)(rng); };
  int counts[3] = {0, 0, 0};
  for (int i = 0; i < 10000; ++i) ++counts[pick_host(e, false, 0, draw)->port - 8000];
  EXPECT_NEAR(counts[0], 2500, 250);
  EXPECT_NEAR(counts[1], 7500, 250);
  EXPECT_EQ(counts[2], 0);
}

// Every expected value is (now_ms mod 10000, kept in 0..9999, plus seq) times 2^32, wrapping in 64
// bits. 1'700'000'001'234 with seq 0 gives 1234·2^32, and seq 2^31 gives 2^63, which wraps to
// INT64_MIN.
TEST(ResultCodeTest, Table) {
  const std::int64_t two32 = std::int64_t{1} << 32;
  struct Case {
    std::int64_t now_ms;
    std::int64_t seq;
    std::int64_t want;
  };
  const Case cases[] = {
      {1'700'000'001'234, 0, 1234 * two32},
      {1'700'000'000'000, -1, -two32},
      {1'700'000'009'999, 0, 9999 * two32},
      {1'700'000'000'000, 0x80000000LL, INT64_MIN},  // bit 31 set: negative
      {1'700'000'000'005, -2147483648LL, (5 - 2147483648LL) * two32},
      {1'700'000'000'005, 2147483647LL, INT64_MIN + 4 * two32},  // 2^31+4 wraps into the sign bit
      {1'700'000'000'000, -20000, -20000 * two32},
      {1'700'000'009'999, -20000, (9999 - 20000) * two32},
      {-1, 0, 9999 * two32},  // before 1970 the remainder stays in 0..9999
  };
  for (const auto& c : cases) EXPECT_EQ(ResultCode(c.now_ms, c.seq), c.want) << c.now_ms << " " << c.seq;
}

TEST(FreshnessTest, AgeTestAndCodeUseOneReading) {
  auto e = EntryWithWeights({1}, /*seq=*/0, /*updated=*/1000);
  // The readings bound the cutoff: 1'005'999 ms is fresh and 1'006'000 is not, and a reading
  // earlier than the update still counts as fresh.
  EXPECT_TRUE(IsFresh(e, 1005'999));
  EXPECT_FALSE(IsFresh(e, 1006'000));
  EXPECT_TRUE(IsFresh(e, 990'000));  // a clock that went back
  // With the check on, a stale entry yields no host; with it off, the same reading still picks
  // one.
  EXPECT_FALSE(pick_host(e, true, 1006'000, Fixed(0)));
  EXPECT_TRUE(pick_host(e, false, 1006'000, Fixed(0)));
  auto host = pick_host(e, true, 1005'123, Fixed(0));
  ASSERT_TRUE(host);
  // The code comes from the same now_ms that passed the freshness test.
  EXPECT_EQ(host->code, ResultCode(1005'123, 0));
}

TEST(ListHostsTest, AllHostsInOrderOrEmpty) {
  auto e = EntryWithWeights({0, 4, 0}, /*seq=*/-3, /*updated=*/10);
  // All three hosts come back in order, zero-weight ones included.
  auto list = list_hosts(e, true, 10'007);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->code, ResultCode(10'007, -3));
  ASSERT_EQ(list->hosts.size(), 3u);
  EXPECT_EQ(list->hosts[2].ip, "10.0.0.2");
  EXPECT_EQ(list->hosts[2].port, 8002u);
  // 16'000 ms is past the cutoff for updated 10, so the whole list is refused.
  EXPECT_FALSE(list_hosts(e, true, 16'000));
  list = list_hosts(EntryWithWeights({}), true, 0);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->hosts.empty());
}

}  // namespace
}  // namespace vesk_sdk::name_service
