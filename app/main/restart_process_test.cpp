// Two real programs, each sending a large coffer to the other: the first is
// quit, or killed with kill -9, while both transfers run, and its next start
// takes up everything it had: it serves its coffer again from the stored
// version and its receiving ends with the whole file. (A reader following the
// old link finding the restarted sender is shown by
// app/serving/mod/port_process_test.cpp.) Runs under platform/secrets/testing/with_keyring.sh,
// whose keyring both use.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/testing/keyring.hpp"
#include "app/testing/process_harness.hpp"
#include "app/testing/two_programs.hpp"
#include "lumbrel-core/locks/data_folder.hpp"
#include "lumbrel-core/locks/lock_files.hpp"
#include "lumbrel-core/store/sqlite/open.hpp"
#include "lumbrel-core/ticket/ticket.hpp"
#include "platform/crypto/ed25519.hpp"

namespace lumbrel_app {
namespace {

using platform::shell::testing::is_type;
using testing::Child;
using testing::Json;
using testing::ProgramHome;
using testing::coffer_id_of;
using testing::lock_free;
using testing::received_item;
using testing::sharing_words;
using testing::value_of;
using Clock = std::chrono::steady_clock;

// Large enough that both transfers are still running when the first program
// goes, whatever the machine's load.
constexpr std::uint64_t file_size = 1ull << 30;

using lumbrel_app::testing::have_keyring;
using lumbrel_app::testing::keyring_needed;

// Program A sends "Out" to program B, B sends "Back" to A.
struct BothWays {
  ProgramHome a_home, b_home;
  std::unique_ptr<Child> a, b;
  Json out_id, back_id;
  std::filesystem::path out_file = a_home.home() / "Out" / "out.bin";
  std::filesystem::path back_file = b_home.home() / "Back" / "back.bin";
  std::filesystem::path a_into = a_home.home() / "In";
  std::filesystem::path b_into = b_home.home() / "In";

  static Json send(Child& program, const std::string& name, const std::filesystem::path& folder) {
    const Json id = value_of(program.invoke("send", {{"name", name}, {"paths", {folder.string()}}}, std::chrono::seconds(180)));
    EXPECT_TRUE(id.is_string());
    return id;
  }
  static void receive(Child& program, const Json& link, const std::filesystem::path& into, const std::string& name) {
    std::filesystem::create_directories(into);
    EXPECT_TRUE(value_of(program.invoke("add_received",
                                        {{"text", link}, {"folder", into.string()}, {"name", name}, {"leftOut", Json::array()}},
                                        std::chrono::seconds(60)))
                    .is_string());
  }

  void start() {
    // The restarted program's log tells how it serves again.
    a_home.env()["LUMBREL_LOG"] = "info";
    testing::write_patterned(out_file, file_size, 1);
    testing::write_patterned(back_file, file_size, 2);
    a = a_home.start();
    b = b_home.start();
    out_id = send(*a, "Out", out_file.parent_path());
    back_id = send(*b, "Back", back_file.parent_path());
    const Json out_link = testing::link_when_shown(*a, out_id, std::chrono::seconds(180));
    const Json back_link = testing::link_when_shown(*b, back_id, std::chrono::seconds(180));
    ASSERT_TRUE(out_link.is_string() && back_link.is_string()) << a_home.stderr_of(1) << b_home.stderr_of(1);
    receive(*b, out_link, b_into, "Out");
    receive(*a, back_link, a_into, "Back");
  }

  // Whether both transfers were seen with some of the file come and not all.
  bool both_mid_file() {
    bool a_mid = false, b_mid = false;
    const auto by = Clock::now() + std::chrono::seconds(120);
    while (!(a_mid && b_mid) && Clock::now() < by) {
      for (auto [program, id, mid] : {std::tuple{a.get(), &back_id, &a_mid}, std::tuple{b.get(), &out_id, &b_mid}}) {
        const Json item = received_item(*program, *id);
        if (item.value("state", "") == "up_to_date") return false;
        const auto done = item.value("done", std::uint64_t{0});
        if (item.value("state", "") == "downloading" && done > 0 && done < file_size) *mid = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return a_mid && b_mid;
  }

  // A's receiving resumes and ends with B's whole file.
  void a_ends_whole() {
    Json item;
    const auto by = Clock::now() + std::chrono::seconds(300);
    for (;;) {
      item = received_item(*a, back_id);
      if (item.value("state", "") == "up_to_date" || Clock::now() >= by) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(item.value("state", ""), "up_to_date") << item.dump();
    const std::filesystem::path folder = item["folder"].get<std::string>();
    EXPECT_TRUE(testing::same_content(back_file, folder / back_file.filename())) << folder;
  }
};

TEST(Restart, QuittingWithATransferEachWayEndsWithin25SecondsAndTheNextStartResumesBoth) {
  if (!have_keyring()) GTEST_SKIP() << keyring_needed;
  BothWays w;
  ASSERT_NO_FATAL_FAILURE(w.start());
  if (!w.both_mid_file()) GTEST_SKIP() << "a transfer ended before both could be seen running";

  const auto asked = Clock::now();
  w.a->send(Json{{"type", "invoke"}, {"id", 1000}, {"window", "main"}, {"cmd", "quit"}, {"args", Json::object()}});
  const auto code = w.a->wait_exit(std::chrono::seconds(25));
  const auto took = Clock::now() - asked;
  ASSERT_EQ(code, 0) << w.a_home.stderr_of(1);
  EXPECT_LE(took, std::chrono::seconds(25));
  EXPECT_TRUE(w.a->wait_for(is_type("exit"), std::chrono::seconds(1)));

  w.a = w.a_home.start();
  ASSERT_NO_FATAL_FAILURE(w.a_ends_whole());
  EXPECT_EQ(sharing_words(*w.a), (std::map<std::string, std::string>{{w.out_id, "on"}}));
  EXPECT_NE(w.a_home.stderr_of(2).find("serving the latest version again"), std::string::npos);
}

TEST(Restart, AfterKill9TheNextStartTakesUpEverythingAndNoLockStaysHeld) {
  if (!have_keyring()) GTEST_SKIP() << keyring_needed;
  BothWays w;
  ASSERT_NO_FATAL_FAILURE(w.start());
  // A second coffer of A's, whose removal is cut short after its mark, and a
  // link A waits for that nobody shares.
  const auto small = w.a_home.home() / "Small";
  testing::write_patterned(small / "s.bin", 4096, 3);
  const Json small_id = BothWays::send(*w.a, "Small", small);
  ASSERT_TRUE(testing::link_when_shown(*w.a, small_id).is_string());
  lumbrel_core::ticket::Ticket waited;
  waited.coffer_id = lumbrel_core::base::CofferId(platform::crypto::Ed25519SigningKey::generate().public_key());
  waited.owner_node_id.fill(0x22);
  waited.seq = 1;
  waited.manifest_hash.fill(0x33);
  waited.hints = {lumbrel_core::ticket::address_hint::Ipv4{{127, 0, 0, 1}, 9}};
  waited.key = platform::crypto::SecretKey32(std::array<std::uint8_t, 32>{7});
  const Json waited_id = value_of(w.a->invoke("wait_for_link", {{"text", *lumbrel_core::ticket::encode_ticket(waited)}},
                                              std::chrono::seconds(30)));
  ASSERT_TRUE(waited_id.is_string());

  if (!w.both_mid_file()) GTEST_SKIP() << "a transfer ended before both could be seen running";
  w.a->kill9();
  ASSERT_TRUE(w.a->wait_exit());

  // Nothing of the killed program holds a lock.
  const auto data = w.a_home.data_dir();
  const auto out = coffer_id_of(w.out_id), back = coffer_id_of(w.back_id);
  const auto removed = coffer_id_of(small_id), waiting = coffer_id_of(waited_id);
  for (const auto& path : {lumbrel_core::locks::share_lock_path(data, out), lumbrel_core::locks::share_lock_path(data, removed),
                           lumbrel_core::locks::download_lock_path(data, back),
                           lumbrel_core::locks::download_lock_path(data, waiting), data / "instance.lock"}) {
    EXPECT_TRUE(lock_free(path)) << path;
  }
  {
    auto store = lumbrel_core::store::sqlite::open_state_database(data);
    ASSERT_TRUE(store) << store.error().message();
    ASSERT_TRUE((*store)->set_removing(removed));
  }

  w.a = w.a_home.start();
  // The removal is finished; every coffer left is on again, served from its
  // stored version without a new pass.
  std::map<std::string, std::string> words;
  const auto by = Clock::now() + std::chrono::seconds(60);
  do {
    words = sharing_words(*w.a);
    if (words.size() == 1 && words.begin()->second == "on") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (Clock::now() < by);
  EXPECT_EQ(words, (std::map<std::string, std::string>{{w.out_id, "on"}}));
  EXPECT_NE(w.a_home.stderr_of(2).find("serving the latest version again"), std::string::npos);

  ASSERT_NO_FATAL_FAILURE(w.a_ends_whole());
  // The waiting link still waits.
  const Json still = received_item(*w.a, waited_id);
  EXPECT_EQ(still.value("waiting", false), true) << still.dump();
  // The new start holds the locks again: the served coffer's, the received
  // coffer's and the waiting link's; the removed coffer's is free.
  EXPECT_FALSE(lock_free(lumbrel_core::locks::share_lock_path(data, out)));
  EXPECT_FALSE(lock_free(lumbrel_core::locks::download_lock_path(data, back)));
  EXPECT_FALSE(lock_free(lumbrel_core::locks::download_lock_path(data, waiting)));
  EXPECT_TRUE(lock_free(lumbrel_core::locks::share_lock_path(data, removed)));
}

}  // namespace
}  // namespace lumbrel_app
