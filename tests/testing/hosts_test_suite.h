#pragma once
// A GoogleTest base that starts the fake SSH hosts once per test suite:
//
//   class MyTest : public tests::testing::HostsTestSuite<MyTest> {
//    public:
//     static SshHosts::Options HostOptions() { return {.ips = {"127.0.0.2"}}; }  // optional
//   };
//   TEST_F(MyTest, X) { hosts_->Host(0).ip ... }
//
// A derived SetUp must call HostsTestSuite::SetUp() first (it stops a test
// whose suite could not start the hosts).

#include <gtest/gtest.h>

#include <memory>

#include "tools/hosts/ssh_hosts.h"

namespace tests::testing {

using tools::hosts::SshHosts;

template <class Derived>
class HostsTestSuite : public ::testing::Test {
 public:
  static SshHosts::Options HostOptions() {
    SshHosts::Options defaults;
    return defaults;
  }

 protected:
  static void SetUpTestSuite() {
    auto started = SshHosts::Start(Derived::HostOptions());
    ASSERT_TRUE(started) << started.error().Text();
    hosts_ = std::move(*started);
  }
  static void TearDownTestSuite() { hosts_.reset(); }
  void SetUp() override { ASSERT_TRUE(hosts_) << "the test hosts did not start"; }

  static inline std::unique_ptr<SshHosts> hosts_;
};

}  // namespace tests::testing
