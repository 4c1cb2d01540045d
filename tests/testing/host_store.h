#pragma once
// The real host store (FileStorage) on a temporary directory of its own,
// holding organisation 12345 and the host list a test sets: what a worker
// and a gatherer under test are given. Set up by the test before the code
// under test runs; the store itself is safe for concurrent use.
//
//   tests::testing::HostStore store;
//   store.SetHosts(tests::testing::KeyAndPasswordHosts(*hosts_));
//   worker = NewSshWorker(..., store.store(), ...);

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "internal/storage/storage.h"
#include "tests/testing/temp_dir.h"

namespace tests::testing {

namespace storage = internal::storage;

class HostStore {
 public:
  HostStore() {
    if (!store_->SetOrg(12345)) ADD_FAILURE() << "store the organisation";
  }
  // What the worker and the gatherer are given.
  const std::shared_ptr<storage::FileStorage>& store() const { return store_; }
  void SetHosts(std::vector<storage::SingleHostConfig> hosts) {
    storage::HostConfig config;
    config.HostConfigList = std::move(hosts);
    if (!store_->SaveHostConfig(config)) ADD_FAILURE() << "save the host list";
  }
  void AddHost(storage::SingleHostConfig host) {
    auto config = store_->GetHostConfig();
    ASSERT_TRUE(config) << config.error().Text();
    if (!config->HostConfigList) config->HostConfigList.emplace();
    config->HostConfigList->push_back(std::move(host));
    ASSERT_TRUE(store_->SaveHostConfig(*config));
  }

 private:
  tests::testing::TempDir dir_;
  std::shared_ptr<storage::FileStorage> store_ =
      std::make_shared<storage::FileStorage>(storage::FileStorageConfig{dir_.path()});
};

}  // namespace tests::testing
