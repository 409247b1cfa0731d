// The scenarios every blob store passes alike, against a fresh file store
// in a folder of its own each.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/fs/testing/temp_dir.hpp"
#include "quay-blobs/store/fs/fs.hpp"
#include "quay-blobs/store/testing/scenarios.hpp"

namespace quay_blobs::store::fs {
namespace {

class FsStoreScenarios : public ::testing::TestWithParam<store::testing::Scenario> {
 protected:
  platform::runtime::Runtime runtime_;
};

TEST_P(FsStoreScenarios, Passes) {
  store::testing::run_scenario(GetParam(), runtime_, []() -> asio::awaitable<store::testing::StoreUnderTest> {
    // Shared, because the folder must outlast this coroutine: the scenario goes on using the store
    // after it has returned.
    auto dir = std::make_shared<platform::fs::testing::TempDir>();
    auto store = co_await fs_store_load(dir->path() / "store");
    EXPECT_TRUE(store);
    // EXPECT_TRUE only records a failed load, so this leaves with a client on a default-made
    // sender instead of dereferencing the empty result.
    if (!store) co_return store::testing::StoreUnderTest{api::BlobStoreClient(api::BlobStoreClient::CommandSender()), dir};
    // A pair destroys its second member first, so this copy of the store goes before its hold on
    // the folder does.
    auto held = std::make_shared<std::pair<std::shared_ptr<platform::fs::testing::TempDir>, FsStore>>(dir, *store);
    co_return store::testing::StoreUnderTest{held->second.client(), held};
  });
}

INSTANTIATE_TEST_SUITE_P(Shared, FsStoreScenarios, ::testing::ValuesIn(store::testing::shared_scenarios()),
                         store::testing::scenario_name);

}  // namespace
}  // namespace quay_blobs::store::fs
