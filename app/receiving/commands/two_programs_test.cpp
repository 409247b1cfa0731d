// Two programs on this computer, each with its own home and data folder: one
// sends a folder, the other previews it, receives it with a folder left out,
// follows a new version, pauses it (across a restart, the sender told),
// chooses again, resumes, moves and forgets it, over 127.0.0.1. Runs under
// platform/secrets/testing/with_keyring.sh, whose keyring both use.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "app/testing/keyring.hpp"
#include "app/testing/process_harness.hpp"

namespace lumbrel_app::receiving::commands {
namespace {

using lumbrel_app::testing::ProgramHome;
using platform::shell::testing::Child;
using platform::shell::testing::Json;

using lumbrel_app::testing::have_keyring;
using lumbrel_app::testing::keyring_needed;

void write(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// The answer's value, or a failed test with its error.
Json value_of(const std::optional<Json>& answer) {
  EXPECT_TRUE(answer);
  if (!answer) return nullptr;
  EXPECT_EQ((*answer)["ok"], true) << answer->dump();
  return (*answer)["value"];
}

TEST(TwoPrograms, ACofferIsReceivedFollowedPausedMovedAndForgotten) {
  if (!have_keyring()) GTEST_SKIP() << keyring_needed;
  ProgramHome sender_home;
  ProgramHome receiver_home;
  const auto folder = sender_home.home() / "Trip";
  write(folder / "a:b.txt", "colon");
  write(folder / "CON", "device name");
  write(folder / "sub" / "x.txt", "0123456789");

  auto sender = sender_home.start();
  const Json id = value_of(sender->invoke("send", {{"name", "Trip"}, {"paths", {folder.string()}}}, std::chrono::seconds(60)));
  ASSERT_TRUE(id.is_string());
  Json link = nullptr;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (link.is_null() && std::chrono::steady_clock::now() < until) {
    auto view = sender->invoke("share_view", {{"cofferId", id}});
    if (view && (*view)["ok"] == true && !(*view)["value"].is_null()) link = (*view)["value"]["link"];
    if (link.is_null()) std::this_thread::yield();
  }
  ASSERT_TRUE(link.is_string()) << "the sender made no link";

  // The sender's own link is known as its own.
  const Json own = value_of(sender->invoke("preview_link", {{"text", link}}, std::chrono::seconds(60)));
  EXPECT_EQ(own.dump(), Json({{"kind", "known"}, {"known", "own"}, {"id", id}, {"name", "Trip"}}).dump());

  auto receiver = receiver_home.start();
  const auto parent = receiver_home.home() / "In";
  std::filesystem::create_directories(parent);
  const Json seen = value_of(receiver->invoke("preview_link", {{"text", "  " + link.get<std::string>() + "\n"},
                                                               {"parent", parent.string()}},
                                              std::chrono::seconds(60)));
  ASSERT_EQ(seen["kind"], "seen") << seen.dump();
  const Json& p = seen["preview"];
  EXPECT_EQ(p["name"], "Trip");
  EXPECT_EQ(p["folder"], parent.string());
  EXPECT_EQ(p["total"], 5 + 11 + 10);
  EXPECT_EQ(p["to_write"], 5 + 11 + 10);
  EXPECT_GT(p["left"].get<std::uint64_t>(), 0u);
  ASSERT_EQ(p["entries"].size(), 3u) << p.dump();
  EXPECT_EQ(p["entries"][0]["name"], "CON");
  EXPECT_EQ(p["entries"][1]["name"], "a:b.txt");
  EXPECT_EQ(p["entries"][2].dump(), R"({"name":"sub","shown":"sub","is_dir":true,"files":1,"bytes":10,"to_write":10})");
  // Names this computer's rules cannot keep are saved under others.
  EXPECT_EQ(p["saved_as"].dump(),
            R"({"lines":[{"path":"CON","saved_as":"CON_","files":1},{"path":"a:b.txt","saved_as":"a_b.txt","files":1}],)"
            R"("more":0,"files":2})");

  // Added with a folder left out, listed so, paused across a restart, its
  // choice changed, resumed, moved and forgotten.
  const Json added = value_of(receiver->invoke(
      "add_received", {{"text", link}, {"folder", parent.string()}, {"name", "Trip"}, {"leftOut", {"sub"}}},
      std::chrono::seconds(60)));
  ASSERT_TRUE(added.is_string());
  EXPECT_EQ(added, id);
  auto listed = [&](Child& program) {
    const Json list = value_of(program.invoke("received"));
    EXPECT_EQ(list.size(), 1u) << list.dump();
    return list.is_array() && !list.empty() ? list[0] : Json::object();
  };
  Json item = listed(*receiver);
  EXPECT_EQ(item["id"], id);
  EXPECT_EQ(item["name"], "Trip");
  EXPECT_EQ(item["left_out"].dump(), R"([{"shown":"sub","here":false,"inside":null}])");
  const Json contents = value_of(receiver->invoke("received_contents", {{"cofferId", id}}));
  EXPECT_EQ(contents["left_out"].dump(), R"(["sub"])");

  // It arrives: the rest byte for byte, under names this computer keeps,
  // and nothing of what was left out.
  auto wait_for_state = [&](std::string_view state) {
    const auto by = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    do {
      item = listed(*receiver);
    } while (item["state"] != state && std::chrono::steady_clock::now() < by);
    EXPECT_EQ(item["state"], state) << item.dump() << "\n" << receiver_home.stderr_of(1);
  };
  wait_for_state("up_to_date");
  const std::filesystem::path got = item["folder"].get<std::string>();
  auto text_of = [](const std::filesystem::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(text_of(got / "a_b.txt"), "colon");
  EXPECT_EQ(text_of(got / "CON_"), "device name");
  EXPECT_FALSE(std::filesystem::exists(got / "sub"));
  EXPECT_EQ(item["saved_as"]["files"], 2) << item.dump();
  const Json listed_contents = value_of(receiver->invoke("received_contents", {{"cofferId", id}}));
  EXPECT_EQ(listed_contents["known"], true);
  EXPECT_EQ(listed_contents["entries"].size(), 3u) << listed_contents.dump();

  // A new version is followed.
  write(folder / "new.txt", "more");
  const auto followed_by = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!std::filesystem::exists(got / "new.txt") && std::chrono::steady_clock::now() < followed_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(text_of(got / "new.txt"), "more");

  EXPECT_EQ(value_of(receiver->invoke("pause_received", {{"cofferId", id}}, std::chrono::seconds(30))), nullptr);
  item = listed(*receiver);
  EXPECT_EQ(item["paused"], true);
  EXPECT_EQ(item["state"], "paused");
  // The sender hears of the pause.
  Json readers;
  const auto heard_by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  do {
    readers = value_of(sender->invoke("readers", {{"cofferId", id}}));
  } while (!(readers.is_array() && !readers.empty() && readers[0]["has"] == "paused") &&
           std::chrono::steady_clock::now() < heard_by);
  EXPECT_TRUE(readers.is_array() && !readers.empty() && readers[0]["has"] == "paused") << readers.dump();
  // The pause is on disk before its answer: even a killed program keeps it.
  receiver->kill9();
  ASSERT_TRUE(receiver->wait_exit());
  receiver = receiver_home.start();
  // The start-up registers received coffers by itself, soon after the start.
  const auto registered_by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  do {
    item = listed(*receiver);
  } while (item["state"] != "paused" && std::chrono::steady_clock::now() < registered_by);
  EXPECT_EQ(item["paused"], true);
  EXPECT_EQ(item["state"], "paused");

  EXPECT_EQ(value_of(receiver->invoke("choose_what_to_get", {{"cofferId", id}, {"leftOut", Json::array()}})),
            nullptr);
  EXPECT_EQ(listed(*receiver)["left_out"].dump(), "[]");
  EXPECT_EQ(value_of(receiver->invoke("resume_received", {{"cofferId", id}})), nullptr);
  EXPECT_EQ(listed(*receiver)["paused"], false);
  // With nothing left out any more, what was left out arrives too.
  wait_for_state("up_to_date");
  EXPECT_EQ(text_of(got / "sub" / "x.txt"), "0123456789");

  const auto elsewhere = receiver_home.home() / "Elsewhere";
  std::filesystem::create_directories(elsewhere);
  EXPECT_EQ(value_of(receiver->invoke("move_received", {{"cofferId", id}, {"into", elsewhere.string()}},
                                      std::chrono::seconds(60))),
            nullptr);
  const std::string moved_to = listed(*receiver)["folder"];
  EXPECT_TRUE(moved_to.starts_with(elsewhere.string())) << moved_to;

  EXPECT_EQ(text_of(std::filesystem::path(moved_to) / "a_b.txt"), "colon");
  EXPECT_FALSE(std::filesystem::exists(got));

  // Forgotten: every received file stays, the mark goes.
  EXPECT_EQ(value_of(receiver->invoke("forget_received_coffer", {{"cofferId", id}}, std::chrono::seconds(30))),
            nullptr);
  EXPECT_EQ(value_of(receiver->invoke("received")).dump(), "[]");
  EXPECT_EQ(text_of(std::filesystem::path(moved_to) / "CON_"), "device name");
  EXPECT_EQ(text_of(std::filesystem::path(moved_to) / "new.txt"), "more");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(moved_to) / ".lumbrel-received"));
}

}  // namespace
}  // namespace lumbrel_app::receiving::commands
