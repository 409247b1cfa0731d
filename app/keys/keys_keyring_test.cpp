// Device set-up and waiting removals over a real keyring; started by
// platform/secrets/testing/with_keyring.sh.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/keys/keys.hpp"
#include "app/problems/problems.hpp"
#include "app/startup/waiting.hpp"
#include "app/testing/fakes.hpp"
#include "app/testing/hold_lock.hpp"
#include "app/testing/keyring.hpp"
#include "app/tray/refresh.hpp"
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

// A device set up with a coffer "Holiday" of its own: its id, or none.
std::optional<lumbrel_core::CofferId> holiday(testing::AppFixture& f) {
  if (!ensure_device_set_up(*f.state->store, f.data_dir)) return std::nullopt;
  auto secrets = open_device_secrets(*f.state->store);
  if (!secrets) return std::nullopt;
  auto made = lumbrel_core::coffer_life::create_owned_coffer(*f.state->store, **secrets, f.data_dir, "Holiday");
  if (!made) return std::nullopt;
  return made->coffer.coffer_id;
}

TEST(WaitingWork, ARemovalWaitingForItsLockIsToldOnEachPassAndGoesOnceDone) {
  if (!have_keyring()) GTEST_SKIP() << keyring_needed;
  testing::AppFixture f;
  const auto made = holiday(f);
  ASSERT_TRUE(made);
  const auto id = *made;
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


// One program run: a removal whose lock another program holds is told on
// every pass of the refresh loop; two passes after that program lets go,
// the coffer is gone and so is the problem.
TEST(WaitingWork, TheRefreshLoopFinishesARemovalOnceItsLockIsFree) {
  if (!have_keyring()) GTEST_SKIP() << keyring_needed;
  testing::AppFixture f;
  const auto made = holiday(f);
  ASSERT_TRUE(made);
  const auto id = *made;
  ASSERT_TRUE(f.state->store->set_removing(id));
  // One coffer that stays: each pass reads its drive letters once.
  f.add_owned("Stays");
  auto holder = hold_lock(lumbrel_core::locks::share_lock_path(f.data_dir, id), 600);
  const auto shown = [&] { return problems::problem_for(f.app->state<problems::Problems>(), std::nullopt); };

  auto loop = f.app->runtime().spawn(tray::refresh_loop(*f.app, std::chrono::milliseconds(20)));
  loop.set_abort_on_drop();
  ASSERT_TRUE(f.desktop->wait_for_drive_reads(2));
  ASSERT_TRUE(shown());
  EXPECT_NE(std::get<problems::Failed>(*shown()).message.find("Removing \xe2\x80\x9cHoliday\xe2\x80\x9d is not finished"),
            std::string::npos);

  holder->kill9();
  holder->wait_exit();
  ASSERT_TRUE(f.desktop->wait_for_drive_reads(f.desktop->drive_reads() + 2));
  EXPECT_TRUE(f.state->store->list_removing_owned_coffers().value().empty());
  EXPECT_EQ(f.state->store->get_owned_coffer(id).value(), std::nullopt);
  EXPECT_EQ(shown(), std::nullopt);
}

// A removal this program is doing holds the coffer's lock: the retry leaves
// it to that removal and shows no problem for it.
TEST(WaitingWork, ARemovalOfThisProgramIsNoProblem) {
  if (!have_keyring()) GTEST_SKIP() << keyring_needed;
  testing::AppFixture f;
  const auto made = holiday(f);
  ASSERT_TRUE(made);
  const auto id = *made;
  // As the remove command's step holds them: the mark of this program's
  // removal, then the coffer's lock.
  std::unique_lock removing(f.state->removing_here);
  auto lock = lumbrel_core::locks::try_lock_file(lumbrel_core::locks::share_lock_path(f.data_dir, id));
  ASSERT_TRUE(lock && *lock);
  ASSERT_TRUE(f.state->store->set_removing(id));
  auto pass = std::async(std::launch::async, [&f] { f.run(startup::finish_waiting_work(*f.app)); });
  // The removal takes its time, then is done.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(f.state->store->delete_owned_coffer(id));
  lock->reset();
  removing.unlock();
  pass.get();
  EXPECT_EQ(problems::problem_for(f.app->state<problems::Problems>(), std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace lumbrel_app::keys
