#include "creator/service.h"

#include <gtest/gtest.h>

namespace creator {
namespace {

TEST(CreatorServiceTest, OfflineOperationsAnswerAnErrorUntilTheIntakeIsWired) {
  auto svc = NewCreatorService({});
  ASSERT_NE(svc, nullptr);
  EXPECT_FALSE(svc->UploadOfflinePkg(kit::ctx::Background(), {}, {}).has_value());
  EXPECT_FALSE(svc->ExtractOfflinePkg(kit::ctx::Background(), {}).has_value());
}

}  // namespace
}  // namespace creator
