#include "creator/service.h"

#include <gtest/gtest.h>

#include "slog/context/context.h"

namespace creator {
namespace {

TEST(CreatorServiceTest, OfflineOperationsRefuseUnsetOfflineDirectories) {
  auto svc = NewCreatorService({});
  ASSERT_NE(svc, nullptr);
  auto ctx = slog::context::WithLogger(kit::ctx::Background(), slog::NewNop());
  auto uploaded = svc->UploadOfflinePkg(ctx, {}, {});
  ASSERT_FALSE(uploaded.has_value());
  auto extracted = svc->ExtractOfflinePkg(ctx, {});
  ASSERT_FALSE(extracted.has_value());
}

}  // namespace
}  // namespace creator
