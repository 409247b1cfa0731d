// Device set-up and waiting removals over a real keyring; started by
// platform/secrets/testing/with_keyring.sh.
#include <gtest/gtest.h>

#include "app/keys/keys.hpp"
#include "app/problems/problems.hpp"
#include "app/startup/waiting.hpp"
#include "app/testing/fakes.hpp"
#include "app/testing/hold_lock.hpp"
#include "app/testing/keyring.hpp"
#include "lumbrel-core/coffer_life/coffer_life.hpp"
#include "lumbrel-core/locks/data_folder.hpp"
#include "lumbrel-core/locks/lock_files.hpp"
#include "platform/shell/testing/child.hpp"

namespace lumbrel_app::keys {
namespace {

using platform::shell::testing::Child;

using lumbrel_app::testing::have_keyring;
using lumbrel_app::testing::hold_lock;
using lumbrel_app::testing::keyring_needed;

TEST(DeviceSetUp, FirstSetUpAndTheWaitForSetupLock) {
  if (!have_keyring()) GTEST_SKIP() << keyring_needed;
  struct Case {
    double held_for;
    bool succeeds;
  };
  // Held for about a second, the lock is taken within the wait of about 3 s;
  // held until the case ends (its holder is killed then), never.
  for (const Case k : {Case{0, true}, Case{1, true}, Case{600, false}}) {
    SCOPED_TRACE(k.held_for);
    testing::AppFixture f;
    std::unique_ptr<Child> holder;
    if (k.held_for > 0) holder = hold_lock(f.data_dir / "setup.lock", k.held_for);
    auto done = ensure_device_set_up(*f.state->store, f.data_dir);
    EXPECT_EQ(done.has_value(), k.succeeds);
    if (!done) {
      EXPECT_EQ(done.error().full_text(), "another Lumbrel program is setting up; try again in a moment");
    }
    auto device = f.state->store->get_device();
    ASSERT_TRUE(device);
    EXPECT_EQ(device->has_value(), k.succeeds);
    if (k.succeeds) {
      EXPECT_EQ((*device)->secret_backend.kind, SecretBackend::Kind::SecretService);
      // Once set up, the lock is not even looked at.
      auto busy = hold_lock(f.data_dir / "setup.lock", 10);
      EXPECT_TRUE(ensure_device_set_up(*f.state->store, f.data_dir, SetupLockWait{1, std::chrono::milliseconds(1)}));
    }
  }
}

TEST(WaitingWork, ARemovalWaitingForItsLockIsToldOnEachPassAndGoesOnceDone) {
  if (!have_keyring()) GTEST_SKIP() << keyring_needed;
  testing::AppFixture f;
  ASSERT_TRUE(ensure_device_set_up(*f.state->store, f.data_dir));
  auto secrets = open_device_secrets(*f.state->store);
  ASSERT_TRUE(secrets);
  auto made = lumbrel_core::coffer_life::create_owned_coffer(*f.state->store, **secrets, f.data_dir, "Holiday");
  ASSERT_TRUE(made) << made.error().message();
  const auto id = made->coffer.coffer_id;
  ASSERT_TRUE(f.state->store->set_removing(id));
  // Another process holds the coffer's share lock until it is ended.
  auto holder = hold_lock(lumbrel_core::locks::share_lock_path(f.data_dir, id), 600);

  for (int pass = 0; pass < 2; ++pass) {
    f.run(startup::finish_waiting_work(*f.app));
    auto shown = problems::problem_for(f.app->state<problems::Problems>(), std::nullopt);
    ASSERT_TRUE(shown);
    const auto* failed = std::get_if<problems::Failed>(&*shown);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->message,
              "Removing \xe2\x80\x9cHoliday\xe2\x80\x9d is not finished: the coffer \xe2\x80\x9cHoliday\xe2\x80\x9d is "
              "already being shared on this device (by another `lumbrel share` or the app)");
  }
  holder->kill9();
  holder->wait_exit();
  f.run(startup::finish_waiting_work(*f.app));
  EXPECT_EQ(problems::problem_for(f.app->state<problems::Problems>(), std::nullopt), std::nullopt);
  auto left = f.state->store->list_removing_owned_coffers();
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
}

}  // namespace
}  // namespace lumbrel_app::keys
