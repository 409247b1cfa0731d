// The real program, driven through the headless shell as the page drives it.
#include <gtest/gtest.h>

#include <fstream>

#include "app/shell/shell_context.hpp"
#include "app/testing/process_harness.hpp"
#include "lumbrel-core/store/sqlite/open.hpp"
#include "lumbrel-core/ticket/ticket.hpp"
#include "platform/crypto/ed25519.hpp"
#include "platform/shell/testing/fake_desktop_bus.hpp"

namespace lumbrel_app {
namespace {

using platform::shell::testing::is_type;
using platform::shell::testing::is_window_change;
using testing::Child;
using testing::Json;
using testing::ProgramHome;

// Counts what has been seen up to now and does not wait. A count is therefore only meaningful
// after waiting for a message or an answer that comes later than the ones counted.
std::size_t count_of(const Child& c, const std::function<bool(const Json&)>& pred) {
  std::size_t n = 0;
  for (const auto& l : c.seen()) n += pred(l) ? 1 : 0;
  return n;
}

// Writes the settings straight into the database before the program starts. The store is released
// on return, so the test no longer holds the database open when the program opens it. A failed
// assertion ends only this helper, not the test that called it.
void put_settings(ProgramHome& home, bool start_at_login, bool told) {
  auto store = lumbrel_core::store::sqlite::open_state_database(home.data_dir());
  ASSERT_TRUE(store) << store.error().message();
  lumbrel_core::store::Settings s;
  s.start_at_login = start_at_login;
  s.start_at_login_told = told;
  ASSERT_TRUE((*store)->put_settings(s));
}

TEST(Program, ANewcomersStartMakesItsDatabaseAndShowsMain) {
  // Without a data folder of the test's own, the program picks its default place under the home
  // folder, which the last check looks for.
  ProgramHome home(/*own_data_dir=*/false);
  auto c = home.start();
  ASSERT_TRUE(c->wait_for(is_type("ready"))) << home.stderr_of(1);
  // The window is shown before the program says it is ready, so no further wait is needed.
  EXPECT_EQ(count_of(*c, is_window_change("main", "shown")), 1u);
  auto problem = c->invoke("app_problem");
  ASSERT_TRUE(problem);
  EXPECT_EQ((*problem)["value"], nullptr);
  EXPECT_TRUE(std::filesystem::is_regular_file(home.home() / ".local/share/Lumbrel/state.sqlite"));
}

TEST(Program, TheEndOfTheSessionOrTheSystemEndsItInOrder) {
  using platform::shell::testing::FakeDesktopBus;
  struct Case {
    std::string what;
    void (FakeDesktopBus::*end)();
    // Answers the session manager hears in all.
    int answers;
  };
  // The query sent below is answered once in every case. Ending the session asks for a second
  // answer, which makes 2 in all; a stop or a system shutdown asks for none, so the total stays at
  // 1.
  for (const Case& k : {Case{"the session ends", &FakeDesktopBus::end_session, 2},
                        Case{"the session manager stops it", &FakeDesktopBus::stop, 1},
                        Case{"the system shuts down", &FakeDesktopBus::prepare_for_shutdown, 1}}) {
    SCOPED_TRACE(k.what);
    FakeDesktopBus bus;
    ProgramHome home;
    // One fake stands in for both buses, so the session's and the system's signals can come from
    // the same object, and the test does not touch the real desktop.
    home.env()["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
    home.env()["DBUS_SYSTEM_BUS_ADDRESS"] = bus.address();
    auto c = home.start();
    ASSERT_TRUE(c->wait_for(is_type("ready"))) << home.stderr_of(1);
    // A signal sent before the program listens would be lost, and the wait for its exit would then
    // run out.
    ASSERT_TRUE(bus.wait_watched(std::chrono::seconds(20)));
    EXPECT_EQ(bus.registered_as(), lumbrel_app::build_shell_context().config.identifier);
    // Asked whether the session may end, it says yes and goes on running.
    bus.query_end_session();
    EXPECT_TRUE(bus.wait_answers(1, std::chrono::seconds(20)));
    // An answered call proves that agreeing to the end of the session did not itself stop
    // anything.
    EXPECT_TRUE(c->invoke("app_problem"));

    (bus.*k.end)();
    EXPECT_EQ(c->wait_exit(std::chrono::seconds(25)), 0) << home.stderr_of(1);
    EXPECT_TRUE(c->wait_for(is_type("exit"), std::chrono::seconds(1)));
    EXPECT_TRUE(bus.wait_answers(k.answers, std::chrono::seconds(1)));
    // The system holds its shutdown back while a delay lock is held, so the lock must be gone once
    // the program has ended.
    EXPECT_TRUE(bus.wait_delay_lock_released(std::chrono::seconds(1)));
    // SQLite removes the -wal file when the last connection closes cleanly, so its absence shows
    // that the changes went into the main file on the way out.
    EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "state.sqlite-wal"));
  }
}

TEST(Program, AStartAtLoginShowsMainOnlyWhenSomethingIsToBeTold) {
  struct Case {
    bool start_at_login;
    bool told;
    bool shown;
  };
  // Only the setting that is on and not yet told leaves something to say. On and told stays
  // hidden, and so does off, even though it was never told.
  for (const Case k : {Case{true, true, false}, Case{false, false, false}, Case{true, false, true}}) {
    SCOPED_TRACE(::testing::Message() << k.start_at_login << k.told);
    ProgramHome home;
    put_settings(home, k.start_at_login, k.told);
    auto c = home.start({"--autostarted"});
    ASSERT_TRUE(c->wait_for(is_type("ready"))) << home.stderr_of(1);
    EXPECT_EQ(count_of(*c, is_window_change("main", "shown")), k.shown ? 1u : 0u);
  }
  // On a first start the default (on, not told) makes the notice pending.
  ProgramHome first;
  auto c = first.start({"--autostarted"});
  ASSERT_TRUE(c->wait_for(is_type("ready")));
  EXPECT_EQ(count_of(*c, is_window_change("main", "shown")), 1u);
}

// Runs the same start with and without a waiting link, so the event in the first case can be put
// down to the link alone.
TEST(Program, ADatabaseHoldingOnlyWaitingLinksWaitsAgainAfterARestart) {
  for (bool waiting : {false, true}) {
    SCOPED_TRACE(waiting ? "a waiting link" : "nothing");
    ProgramHome home;
    {
      // The inner block closes the database before the program is started on it.
      auto store = lumbrel_core::store::sqlite::open_state_database(home.data_dir());
      ASSERT_TRUE(store);
      if (waiting) {
        // The id is a real public key from a fresh key pair, not made-up bytes.
        auto id = lumbrel_core::base::CofferId(platform::crypto::Ed25519SigningKey::generate().public_key());
        ASSERT_TRUE((*store)->add_waiting_link(id, 5));
      }
    }
    auto c = home.start();
    ASSERT_TRUE(c->wait_for(is_type("ready")));
    // The start-up ends by announcing the received coffers; without one
    // nothing is started, and a later call is answered first.
    if (waiting) {
      EXPECT_TRUE(c->wait_for(platform::shell::testing::is_event("received-changed")));
    } else {
      ASSERT_TRUE(c->invoke("about_view"));
      EXPECT_EQ(count_of(*c, platform::shell::testing::is_event("received-changed")), 0u);
    }
  }
}

TEST(Program, OneProgramPerDataFolder) {
  ProgramHome home;
  auto first = home.start();
  ASSERT_TRUE(first->wait_for(is_type("ready"))) << home.stderr_of(1);
  struct Case {
    std::vector<std::string> args;
    bool shows;
  };
  // The argument is compared exactly: in capitals it counts as an ordinary start and brings the
  // window forward. Only the exact spelling stays silent, so three starts give two focus changes.
  const Case cases[] = {{{}, true}, {{"--autostarted"}, false}, {{"--AUTOSTARTED"}, true}};
  for (const auto& k : cases) {
    auto second = home.start(k.args);
    // A second program hands its arguments to the first and ends with success, not with an error.
    EXPECT_EQ(second->wait_exit(), 0);
    // A later call's answer comes after the hand-over was handled.
    auto marker = first->invoke("about_view");
    ASSERT_TRUE(marker);
  }
  // Shown at set-up; each of the two hand-overs brings the shown window forward.
  EXPECT_EQ(count_of(*first, is_window_change("main", "shown")), 1u);
  EXPECT_EQ(count_of(*first, is_window_change("main", "focused")), 2u);

  // Another data folder means another program: the two run side by side, so the limit holds per
  // folder and not per user or computer.
  ProgramHome other;
  auto alongside = other.start();
  EXPECT_TRUE(alongside->wait_for(is_type("ready")));

  // A hard kill leaves the program no chance to clean up, so whatever marks the folder as taken
  // must not outlive the process.
  first->kill9();
  first->wait_exit();
  auto next = home.start();
  // The fifth start from this home: the first, three hand-overs and this one. The program in the
  // other home has its own count.
  EXPECT_TRUE(next->wait_for(is_type("ready"))) << home.stderr_of(5);
}

TEST(Program, BadDataFoldersEndWithOneLineAndCodeOne) {
  ProgramHome home;
  // A regular file stands where a parent folder is needed, so the data folder cannot be made by
  // any user, root included. Taking away permissions would not stop root.
  std::ofstream(home.home() / "a-file") << "x";
  home.env()["LUMBREL_DATA_DIR"] = (home.home() / "a-file" / "data").string();
  auto c = home.start();
  EXPECT_EQ(c->wait_exit(), 1);
  auto err = home.stderr_of(1);
  EXPECT_TRUE(err.starts_with("Lumbrel cannot start: ")) << err;
  // Scripts and logs get a single line: exactly one line break, the one that ends the message.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);

  // A database of a newer schema is left as it is.
  ProgramHome newer;
  {
    // Opening it once creates a database of the present schema, which is then marked as newer. The
    // store is closed again before the mark is set.
    auto store = lumbrel_core::store::sqlite::open_state_database(newer.data_dir());
    ASSERT_TRUE(store);
  }
  const auto db = newer.data_dir() / "state.sqlite";
  // Needs the sqlite3 command on the path; without it the shell returns an error and the test
  // stops here.
  ASSERT_EQ(std::system(("sqlite3 '" + db.string() + "' 'PRAGMA user_version = 9999'").c_str()), 0);
  auto n = newer.start();
  EXPECT_EQ(n->wait_exit(), 1);
  auto text = newer.stderr_of(1);
  EXPECT_TRUE(text.starts_with("Lumbrel cannot start: ")) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

TEST(Program, AnExitRequestOpensTheQuitConfirmationAndStopsNothing) {
  ProgramHome home;
  auto c = home.start();
  ASSERT_TRUE(c->wait_for(is_type("ready")));
  // The request carries code 0 and asks for a normal end, yet it must lead to a question and not
  // to an exit.
  c->send(Json{{"type", "exit_request"}, {"code", 0}});
  auto dialog = c->wait_for([](const Json& j) {
    // The window is told by the start of its label, so the test does not depend on what follows
    // the prefix.
    return is_type("window")(j) && j.value("change", "") == "created" && j.value("window", "").starts_with("confirm-");
  });
  ASSERT_TRUE(dialog);
  EXPECT_EQ((*dialog)["url"], "index.html#quit");
  auto still = c->invoke("about_view");
  ASSERT_TRUE(still);
  EXPECT_EQ((*still)["ok"], true);
  // Checked after the answered call, so an exit that had been set off by then would have had time
  // to show.
  EXPECT_EQ(count_of(*c, is_type("exit")), 0u);

  // Closing "main" only minimizes it, and tells once that the program stays.
  c->send(Json{{"type", "close"}, {"window", "main"}});
  EXPECT_TRUE(c->wait_for(is_window_change("main", "minimized")));
  auto notice = c->wait_for([](const Json& j) {
    return is_type("window")(j) && j.value("change", "") == "created" && j.value("url", "") == "index.html#still-open";
  });
  EXPECT_TRUE(notice);
  // Main must be minimized and kept, not closed and made again.
  EXPECT_EQ(count_of(*c, is_window_change("main", "destroyed")), 0u);
}

TEST(Program, LoggingIsQuietUnlessAFilterAsksForMore) {
  struct Case {
    std::optional<std::string> filter;
    bool warn_written;
  };
  // A filter that cannot be parsed neither stops the start nor lets more through: it is as quiet
  // as an unset or an empty one.
  for (const auto& k : {Case{std::nullopt, false}, Case{"", false}, Case{"nonsense=[", false}, Case{"warn", true}}) {
    SCOPED_TRACE(k.filter.value_or("unset"));
    ProgramHome home;
    home.env()["LUMBREL_LOG"] = k.filter;
    auto c = home.start();
    ASSERT_TRUE(c->wait_for(is_type("ready")));
    // This command logs a warning on its failure path.
    ASSERT_TRUE(c->invoke("open_local_network_settings"));
    // The answer is in, so the command has run. The kill allows no late flush, so a warning found
    // afterwards had already been written.
    c->kill9();
    c->wait_exit();
    EXPECT_EQ(home.stderr_of(1).find("System Settings could not be opened") != std::string::npos, k.warn_written)
        << home.stderr_of(1);
  }
}

// Makes a well-formed link from fresh random keys, so its text differs from run to run. If the
// encoding fails, value() throws and the test ends there.
std::string a_link() {
  lumbrel_core::ticket::Ticket t;
  t.coffer_id = lumbrel_core::base::CofferId(platform::crypto::Ed25519SigningKey::generate().public_key());
  t.owner_node_id = platform::crypto::Ed25519SigningKey::generate().public_key();
  t.seq = 3;
  return lumbrel_core::ticket::encode_ticket(t).value();
}

// One program serves all the cases in order, so state carries over: the clipboard keeps what an
// earlier case put there, and the case for an empty clipboard has to come before those that fill
// it.
TEST(Program, DispatchIsOneTable) {
  ProgramHome home;
  auto c = home.start();
  ASSERT_TRUE(c->wait_for(is_type("ready"))) << home.stderr_of(1);
  const std::string link = a_link();
  struct Case {
    const char* what;
    std::optional<Json> clipboard;  // set before the call
    std::string cmd;
    Json args;
    bool ok;
    // Holds the value when ok is true and the error text when it is false. A command that returns
    // nothing is expected to give a JSON null.
    Json value;
    std::optional<std::string> opened_url;
  };
  // The order of the names is part of the expected text, which the wrong type and both unknown
  // names end with.
  const std::string names = "`website`, `privacy`, `licence`, `libraries`, `report`";
  // Command names are matched to the letter. A trailing space stays part of the name, which is why
  // that message has two spaces before "not found".
  const std::vector<Case> cases = {
      {"other letter case", {}, "App_problem", {}, false, "Command App_problem not found", {}},
      {"a space after it", {}, "app_problem ", {}, false, "Command app_problem  not found", {}},
      {"not a command", {}, "no_such_command", {}, false, "Command no_such_command not found", {}},
      {"missing key", {}, "open_about_link", Json::object(), false,
       "invalid args `link` for command `open_about_link`: command open_about_link missing required key link", {}},
      {"wrong type", {}, "open_about_link", {{"link", 5}}, false,
       "invalid args `link` for command `open_about_link`: invalid type: integer `5`, expected one of " + names, {}},
      {"capital letter", {}, "open_about_link", {{"link", "Website"}}, false,
       "invalid args `link` for command `open_about_link`: unknown variant `Website`, expected one of " + names, {}},
      {"license with an s", {}, "open_about_link", {{"link", "license"}}, false,
       "invalid args `link` for command `open_about_link`: unknown variant `license`, expected one of " + names, {}},
      {"website", {}, "open_about_link", {{"link", "website"}}, true, nullptr, "https://lumbrel.app"},
      {"privacy", {}, "open_about_link", {{"link", "privacy"}}, true, nullptr, "https://lumbrel.app/privacy"},
      {"licence without the file", {}, "open_about_link", {{"link", "licence"}}, true, nullptr,
       "https://lumbrel.app/licence"},
      {"libraries without the file", {}, "open_about_link", {{"link", "libraries"}}, true, nullptr,
       "https://lumbrel.app/THIRD-PARTY-LICENSES"},
      {"report", {}, "open_about_link", {{"link", "report"}}, true, nullptr, "mailto:hello@lumbrel.app"},
      {"about", {}, "about_view", {}, true, Json{{"version", std::string(kVersion)}, {"copyright", "\xc2\xa9 2026 the Lumbrel authors"}}, {}},
      {"minimize", {}, "minimize_main", {}, true, nullptr, {}},
      {"no problem", {}, "app_problem", {}, true, nullptr, {}},
      {"nothing to dismiss", {}, "dismiss_app_problem", {}, true, nullptr, {}},
      {"empty clipboard", {}, "link_on_clipboard", {}, true, nullptr, {}},
      {"a link in spaces and line breaks", Json{{"text", " \n\t" + link + "\r\n  "}}, "link_on_clipboard", {}, true, link, {}},
      {"an image", Json{{"image", true}}, "link_on_clipboard", {}, true, nullptr, {}},
      {"not a link", Json{{"text", "hello there"}}, "link_on_clipboard", {}, true, nullptr, {}},
      {"local network settings", {}, "open_local_network_settings", {}, false,
       "System Settings could not be opened: open it, then Privacy & Security, then Local Network.", {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    if (k.clipboard) {
      // A copy of the case's object gets the message type added, so {"text": "hello there"} goes
      // out as a clipboard message with that text.
      Json line = *k.clipboard;
      line["type"] = "clipboard";
      // Sent ahead of the call, so the command finds the new contents.
      c->send(line);
    }
    auto a = c->invoke(k.cmd, k.args);
    ASSERT_TRUE(a);
    EXPECT_EQ((*a)["ok"], k.ok);
    // The expected outcome chooses the field to compare, so a wrong outcome fails here as well as
    // on the line above.
    EXPECT_EQ(k.ok ? (*a)["value"] : (*a)["error"], k.value);
    if (k.opened_url) {
      // Searches from the newest message back, since earlier cases have opened addresses too and
      // the first match from the front would be theirs.
      auto last = std::find_if(c->seen().rbegin(), c->seen().rend(), is_type("open"));
      ASSERT_NE(last, c->seen().rend());
      EXPECT_EQ((*last)["url"], *k.opened_url);
    }
  }
  // Dismissing when there is nothing to dismiss, and the failed settings command, must not
  // announce a change.
  EXPECT_EQ(count_of(*c, platform::shell::testing::is_event("problems-changed")), 0u);
  // The five are website, privacy, licence, libraries and report.
  EXPECT_EQ(count_of(*c, is_type("open")), 5u);  // nothing opened for a refused name
}

}  // namespace
}  // namespace lumbrel_app
