// A real program ended by SIGTERM, SIGINT and SIGHUP: during a 1 GiB
// receive, during a publishing pass and idle. Each signal ends it as a
// confirmed quit does (code 0 within 25 s, its locks free, its database
// closed), and the next start takes up what it was doing with nothing left
// behind: no problem shown and no warning written. Runs under
// platform/secrets/testing/with_keyring.sh, whose keyring the programs use.
#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <iostream>
#include <sstream>
#include <thread>

#include "app/testing/keyring.hpp"
#include "app/testing/process_harness.hpp"
#include "app/testing/two_programs.hpp"
#include "lumbrel-core/locks/data_folder.hpp"
#include "lumbrel-core/locks/lock_files.hpp"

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

constexpr std::uint64_t big = 1ull << 30;
const std::vector<int> signals = {SIGTERM, SIGINT, SIGHUP};

std::string name_of(int sig) { return sig == SIGTERM ? "SIGTERM" : sig == SIGINT ? "SIGINT" : "SIGHUP"; }

// One program that is ended and started again, with what each end showed.
struct Restarted {
  ProgramHome home;
  std::unique_ptr<Child> program;
  int starts = 0;
  std::vector<std::string> rows;

  Restarted() {
    // Warnings are written, so that a start that finds something left shows it.
    home.env()["LUMBREL_LOG"] = "warn";
  }
  void start() {
    program = home.start();
    ++starts;
    ASSERT_TRUE(program->wait_for(is_type("ready"), std::chrono::seconds(60))) << home.stderr_of(starts);
  }

  // Sends `sig` and checks the end in order; `during` names the moment.
  void end_with(int sig, const std::string& during) {
    const auto at = Clock::now();
    program->signal(sig);
    const auto code = program->wait_exit(std::chrono::seconds(40));
    const double took = std::chrono::duration<double>(Clock::now() - at).count();
    rows.push_back(name_of(sig) + " during " + during + ": exit " + (code ? std::to_string(*code) : "none") +
                   " after " + std::to_string(took).substr(0, 5) + " s");
    ASSERT_EQ(code, 0) << name_of(sig) << " " << during << "\n" << home.stderr_of(starts);
    EXPECT_LE(took, 25.0);
    EXPECT_TRUE(program->wait_for(is_type("exit"), std::chrono::seconds(1)));
    const auto data = home.data_dir();
    EXPECT_TRUE(lock_free(data / "instance.lock"));
    // The database was closed: its write-ahead log went back into it.
    EXPECT_FALSE(std::filesystem::exists(data / "state.sqlite-wal"));
  }

  // What a start must not find after an end in order.
  void nothing_left() {
    EXPECT_EQ(value_of(program->invoke("app_problem")), nullptr);
    for (const Json& c : value_of(program->invoke("coffers"))) {
      const Json view = value_of(program->invoke("coffer", {{"cofferId", c["id"]}}));
      EXPECT_TRUE(view.is_object() && view.contains("problem") && view["problem"].is_null()) << view.dump();
    }
    for (int n = 2; n <= starts; ++n) {
      std::istringstream lines(home.stderr_of(n));
      for (std::string line; std::getline(lines, line);) {
        // This machine has no login manager to keep it awake, and no gateway to map a
        // port on; that is all a start may warn of.
        if (line.find("lumbrel_app::inhibit") == std::string::npos &&
            line.find("platform::net::port_map") == std::string::npos) {
          ADD_FAILURE() << "start " << n << ": " << line;
        }
      }
    }
  }

  void print(const std::string& what) {
    for (auto& r : rows) std::cout << what << ": " << r << "\n";
  }
};

Json send(Child& program, const std::string& name, const std::filesystem::path& folder) {
  auto answer = program.invoke("send", {{"name", name}, {"paths", {folder.string()}}}, std::chrono::seconds(180));
  EXPECT_TRUE(answer && (*answer)["value"].is_string()) << (answer ? answer->dump() : "no answer");
  return answer ? (*answer)["value"] : Json();
}

TEST(EndedBySignal, DuringAReceiveTheNextStartResumesIt) {
  if (!testing::have_keyring()) GTEST_SKIP() << testing::keyring_needed;
  ProgramHome sender_home;
  const auto file = sender_home.home() / "Big" / "big.bin";
  testing::write_patterned(file, big, 1);
  auto sender = sender_home.start();
  const Json id = send(*sender, "Big", file.parent_path());
  const Json link = testing::link_when_shown(*sender, id, std::chrono::seconds(180));
  ASSERT_TRUE(link.is_string()) << sender_home.stderr_of(1);

  Restarted r;
  ASSERT_NO_FATAL_FAILURE(r.start());
  const auto into = r.home.home() / "In";
  std::filesystem::create_directories(into);
  ASSERT_TRUE(value_of(r.program->invoke("add_received", {{"text", link}, {"folder", into.string()}, {"name", "Big"},
                                                          {"leftOut", Json::array()}},
                                         std::chrono::seconds(60)))
                  .is_string());
  std::uint64_t before = 0;
  std::string resumed;
  for (int sig : signals) {
    // A good part of the file came since the last start, and not all of it.
    Json item;
    const auto by = Clock::now() + std::chrono::seconds(180);
    std::uint64_t done = 0;
    std::optional<std::uint64_t> first;
    do {
      item = received_item(*r.program, id);
      done = item.value("done", std::uint64_t{0});
      if (item.value("state", "") == "up_to_date") break;
      if (!first && item.value("state", "") == "downloading" && done > 0) first = done;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (!(item.value("state", "") == "downloading" && done >= before + (96u << 20) && done < big) &&
             Clock::now() < by);
    if (item.value("state", "") == "up_to_date") GTEST_SKIP() << "the receive ended before " << name_of(sig);
    ASSERT_EQ(item.value("state", ""), "downloading") << item.dump();
    if (before > 0) {
      // Where the start before took the receive up, as the window shows it.
      resumed = ", after a restart that went on from " + std::to_string(first.value_or(0) >> 20) + " MiB";
    }
    before = done;
    ASSERT_NO_FATAL_FAILURE(
        r.end_with(sig, "a 1 GiB receive at " + std::to_string(done >> 20) + " MiB" + resumed));
    EXPECT_TRUE(lock_free(lumbrel_core::locks::download_lock_path(r.home.data_dir(), coffer_id_of(id))));
    ASSERT_NO_FATAL_FAILURE(r.start());
  }
  Json item;
  const auto by = Clock::now() + std::chrono::seconds(300);
  do {
    item = received_item(*r.program, id);
    if (item.value("state", "") == "up_to_date") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (Clock::now() < by);
  ASSERT_EQ(item.value("state", ""), "up_to_date") << item.dump();
  EXPECT_TRUE(testing::same_content(file, into / "Big" / "big.bin") || testing::same_content(file, into / "big.bin"));
  r.nothing_left();
  r.print("receive");
}

TEST(EndedBySignal, DuringAPublishingPassTheNextStartSharesTheCoffer) {
  if (!testing::have_keyring()) GTEST_SKIP() << testing::keyring_needed;
  Restarted r;
  const auto folder = r.home.home() / "Big";
  testing::write_patterned(folder / "big.bin", big, 2);
  ASSERT_NO_FATAL_FAILURE(r.start());
  const Json id = send(*r.program, "Big", folder);
  for (int sig : signals) {
    // The link shows once the pass is done.
    auto view = r.program->invoke("share_view", {{"cofferId", id}});
    const bool in_pass = !view || (*view)["ok"] != true || (*view)["value"].is_null() || (*view)["value"]["link"].is_null();
    ASSERT_NO_FATAL_FAILURE(r.end_with(sig, in_pass ? "a publishing pass" : "serving, the pass done"));
    EXPECT_TRUE(lock_free(lumbrel_core::locks::share_lock_path(r.home.data_dir(), coffer_id_of(id))));
    ASSERT_NO_FATAL_FAILURE(r.start());
  }
  EXPECT_TRUE(testing::link_when_shown(*r.program, id, std::chrono::seconds(180)).is_string());
  EXPECT_EQ(sharing_words(*r.program), (std::map<std::string, std::string>{{id, "on"}}));
  r.nothing_left();
  r.print("pass");
}

TEST(EndedBySignal, IdleTheNextStartSharesAgain) {
  if (!testing::have_keyring()) GTEST_SKIP() << testing::keyring_needed;
  Restarted r;
  const auto folder = r.home.home() / "Small";
  testing::write_patterned(folder / "s.bin", 1 << 20, 3);
  ASSERT_NO_FATAL_FAILURE(r.start());
  const Json id = send(*r.program, "Small", folder);
  const Json link = testing::link_when_shown(*r.program, id);
  ASSERT_TRUE(link.is_string());
  for (int sig : signals) {
    ASSERT_NO_FATAL_FAILURE(r.end_with(sig, "idle"));
    EXPECT_TRUE(lock_free(lumbrel_core::locks::share_lock_path(r.home.data_dir(), coffer_id_of(id))));
    ASSERT_NO_FATAL_FAILURE(r.start());
    EXPECT_EQ(testing::link_when_shown(*r.program, id), link);
  }
  EXPECT_EQ(sharing_words(*r.program), (std::map<std::string, std::string>{{id, "on"}}));
  r.nothing_left();
  r.print("idle");
}

}  // namespace
}  // namespace lumbrel_app
