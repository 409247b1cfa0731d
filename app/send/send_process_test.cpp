// `send` in the real program over a real keyring, served for real; started
// by platform/secrets/testing/with_keyring.sh.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "app/testing/keyring.hpp"
#include "app/testing/process_harness.hpp"
#include "lumbrel-core/ticket/ticket.hpp"

namespace lumbrel_app::send {
namespace {

using platform::shell::testing::is_type;
using testing::Child;
using testing::Json;
using testing::ProgramHome;
using lumbrel_app::testing::have_keyring;
using lumbrel_app::testing::keyring_needed;

// Follows one folder from the send command to a link that can be parsed, through the program's own
// messages. The link is not part of the answer to send, because sharing starts on its own
// afterwards.
TEST(SendProcess, ARealFolderIsMadeServedAndGetsALink) {
  if (!have_keyring()) GTEST_SKIP() << keyring_needed;
  ProgramHome home;
  std::filesystem::create_directories(home.home() / "Trip");
  std::ofstream(home.home() / "Trip" / "a.txt") << "hello";
  auto c = home.start();
  ASSERT_TRUE(c->wait_for(is_type("ready"))) << home.stderr_of(1);
  auto sent = c->invoke("send", {{"name", "Trip"}, {"paths", {(home.home() / "Trip").string()}}});
  // The answer is empty when none came, so it is tested before it is read, here and in the
  // message.
  ASSERT_TRUE(sent && (*sent)["ok"] == true) << (sent ? sent->dump() : "no answer") << home.stderr_of(1);
  const std::string id = (*sent)["value"];
  const auto event = [](const Json& line) { return line.value("type", "") == "event"; };
  // Each event may be the one after which the link is there.
  std::optional<Json> view;
  // Asks first and waits second, since the link may be there already and no further event would
  // then have to come. The bound of 200 ends the loop if events keep arriving without a link.
  for (int events = 0; events < 200; ++events) {
    auto answer = c->invoke("share_view", {{"cofferId", id}});
    ASSERT_TRUE(answer && (*answer)["ok"] == true) << home.stderr_of(1);
    if (!(*answer)["value"].is_null()) {
      view = (*answer)["value"];
      break;
    }
    ASSERT_TRUE(c->wait_for(event)) << home.stderr_of(1);
  }
  ASSERT_TRUE(view) << home.stderr_of(1);
  // The id inside the link must be the one send answered with, which ties the link to this coffer.
  auto ticket = lumbrel_core::ticket::parse_ticket((*view)["link"].get<std::string>());
  ASSERT_TRUE(ticket);
  EXPECT_EQ(ticket->coffer_id.to_hex(), id);
  EXPECT_TRUE((*view)["qr_svg"].get<std::string>().starts_with("<svg "));
  auto list = c->invoke("coffers");
  ASSERT_TRUE(list);
  ASSERT_EQ((*list)["value"].size(), 1u);
  EXPECT_EQ((*list)["value"][0]["sharing"], "on");
  bool starting = false;
  // Looks back through the lines received so far, because this event may have gone by while the
  // test waited for something else.
  for (const Json& line : c->seen()) {
    if (line.value("type", "") == "event" && line.value("event", "") == "coffers-changed") starting = true;
  }
  EXPECT_TRUE(starting);
}

// Waits for the next event line of `program`, then answers `ask()`; stops
// once `done` holds or after `events` events.
template <class Ask, class Done>
Json until(Child& program, int events, Ask ask, Done done) {
  const auto event = [](const Json& line) { return line.value("type", "") == "event"; };
  Json got = ask();
  // done is tested before each wait, so an answer that already fits needs no event. The last
  // answer is returned even if done was not met, so callers must check it again.
  for (int i = 0; i < events && !done(got); ++i) {
    if (!program.wait_for(event)) break;
    got = ask();
  }
  return got;
}

TEST(SendProcess, AReaderOnAnotherProgramGetsItAllAndFollowsAChange) {
  if (!have_keyring()) GTEST_SKIP() << keyring_needed;
  // Two homes keep the two programs' files apart, so what the reader gets has to come through the
  // link.
  ProgramHome sender_home, reader_home;
  const auto folder = sender_home.home() / "Trip";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "a.txt") << "hello";
  auto sender = sender_home.start();
  ASSERT_TRUE(sender->wait_for(is_type("ready"))) << sender_home.stderr_of(1);
  auto sent = sender->invoke("send", {{"name", "Trip"}, {"paths", {folder.string()}}});
  ASSERT_TRUE(sent && (*sent)["ok"] == true) << sender_home.stderr_of(1);
  const std::string id = (*sent)["value"];
  // A call without an answer turns into an empty Json whose "value" is null, which reads as "no
  // link yet" and lets the waiting go on.
  const Json view = until(
      *sender, 200, [&] { return sender->invoke("share_view", {{"cofferId", id}}).value_or(Json())["value"]; },
      [](const Json& v) { return !v.is_null(); });
  ASSERT_FALSE(view.is_null()) << sender_home.stderr_of(1);

  auto reader = reader_home.start();
  ASSERT_TRUE(reader->wait_for(is_type("ready"))) << reader_home.stderr_of(1);
  const auto into = reader_home.home() / "In";
  std::filesystem::create_directories(into);
  auto added = reader->invoke("add_received", {{"text", view["link"]}, {"folder", into.string()}, {"name", "Trip"},
                                               {"leftOut", Json::array()}},
                              std::chrono::seconds(60));
  ASSERT_TRUE(added && (*added)["ok"] == true) << (added ? added->dump() : "") << reader_home.stderr_of(1);
  // A missing or empty list becomes an empty object, so that value("state", "") gives "" instead
  // of failing before the item appears.
  const auto state_of = [&] {
    const Json list = reader->invoke("received").value_or(Json())["value"];
    return list.is_array() && !list.empty() ? list[0] : Json::object();
  };
  Json item = until(*reader, 400, state_of, [](const Json& i) { return i.value("state", "") == "up_to_date"; });
  ASSERT_EQ(item.value("state", ""), "up_to_date") << item.dump() << reader_home.stderr_of(1);
  // Taken from the item and not put together from into and the name, as the program decides where
  // the files go.
  const std::filesystem::path got = item["folder"].get<std::string>();
  EXPECT_TRUE(std::filesystem::exists(got / "a.txt"));

  // The sender hears of the reader's progress in its own time, so its view is waited for
  // separately, on its own events.
  const Json readers = until(
      *sender, 200, [&] { return sender->invoke("readers", {{"cofferId", id}}).value_or(Json())["value"]; },
      [](const Json& r) { return r.is_array() && !r.empty() && r[0]["has"] == "all"; });
  ASSERT_TRUE(readers.is_array() && !readers.empty()) << readers.dump();
  EXPECT_EQ(readers[0]["has"], "all") << readers.dump();

  // A changed file is followed.
  std::ofstream(folder / "a.txt") << "hello again";
  const auto text = [&] {
    // A file that cannot be opened reads as empty text, which counts as "not there yet" rather
    // than as a failure.
    std::ifstream in(got / "a.txt");
    return Json(std::string(std::istreambuf_iterator<char>(in), {}));
  };
  EXPECT_EQ(until(*reader, 400, text, [](const Json& t) { return t == "hello again"; }), "hello again")
      << reader_home.stderr_of(1);
}

// A session bus that takes every connection and never answers (the secret
// store is reached through it): the send is refused once its wait is over,
// instead of never being answered.
TEST(SendProcess, ASessionBusThatNeverAnswersGetsTheSendRefusedNotLeftUnanswered) {
  ProgramHome home;
  // SOCK_CLOEXEC keeps the program started below from inheriting this socket.
  const int bus = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(bus, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = (home.home() / "bus").string();
  // The path must fit in sun_path. The copy stops one byte short, and addr was zeroed, so the text
  // stays terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(bus, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  // Nothing here calls accept: the kernel completes the connections into the queue by itself, so
  // the program gets connected and then waits for a reply.
  ASSERT_EQ(::listen(bus, 64), 0);
  // Set before the start, as the program gets its environment at that moment.
  home.env()["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + path;
  std::filesystem::create_directories(home.home() / "Trip");
  std::ofstream(home.home() / "Trip" / "a.txt") << "hello";
  auto c = home.start();
  ASSERT_TRUE(c->wait_for(is_type("ready"))) << home.stderr_of(1);
  // The limit has to be longer than the program's own wait for the bus, or the test would give up
  // before the refusal comes.
  auto sent = c->invoke("send", {{"name", "Trip"}, {"paths", {(home.home() / "Trip").string()}}},
                        std::chrono::seconds(180));
  ASSERT_TRUE(sent) << "no answer\n" << home.stderr_of(1) << c->thread_stacks();
  EXPECT_EQ((*sent)["ok"], false) << sent->dump();
  EXPECT_EQ((*sent)["error"],
            "Lumbrel could not reach the passwords this computer keeps for it. Unlock them, or allow Lumbrel when "
            "it asks, then try again.");
  // The program goes first, so the bus stays open for as long as it runs and it does not see the
  // connection close instead of staying silent.
  c.reset();
  ::close(bus);
}

}  // namespace
}  // namespace lumbrel_app::send
