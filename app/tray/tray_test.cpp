/*
 * Checks the tray's pure functions (menu layout, item ids, theme reading, pictures) against
 * written-out expectations, then drives the icon and its clicks through a fake shell that records
 * menus, pictures, events and window changes. A click just starts a task, so the click tests wait
 * for the recorded effect before they look at it or click again. The toggle and the held-back
 * action are run to their end instead, and their effects are read directly afterwards.
 */
#include "app/tray/tray.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "app/receiving/words/coffer_id_text.hpp"
#include "app/desktop/login_entry.hpp"
#include "app/problems/problems.hpp"
#include "app/testing/fakes.hpp"

namespace lumbrel_app::tray {
namespace {

using platform::shell::TrayEntry;
using platform::shell::TrayMenu;

// The menu as lines: "-" a separator, "[x] " / "[ ] " a check item.
std::vector<std::string> lines(const TrayMenu& menu) {
  std::vector<std::string> out;
  for (const auto& e : menu) {
    // Whatever is neither a separator nor a check item is written as its bare label, so a new kind
    // would pass here unmarked.
    if (e.kind == TrayEntry::Kind::separator) {
      out.push_back("-");
    } else if (e.kind == TrayEntry::Kind::check) {
      out.push_back((e.checked ? "[x] " : "[ ] ") + e.label);
    } else {
      out.push_back(e.label);
    }
  }
  return out;
}

TEST(TrayMenu, LaysOutTheFixedItemsAndOneLinePerCoffer) {
  using V = std::vector<std::string>;
  // With no rows their closing separator goes too: one "-" stands between "Open Lumbrel" and
  // "Send…", not two in a row.
  EXPECT_EQ(lines(build_tray_menu({}, false)),
            (V{"Open Lumbrel", "-", "Send\u2026", "Receive\u2026", "-", "About Lumbrel",
               "[ ] Open when the computer starts", "Quit\u2026"}));

  const auto a = testing::fresh_coffer_id();
  const auto b = testing::fresh_coffer_id();
  auto menu = build_tray_menu({{Sending{a}, "Tom & Jerry", "\u2713 All here"},
                               {Received{b}, "my_files\n[x]", "Getting ready\u2026"}},
                              true);
  EXPECT_EQ(lines(menu), (V{"Open Lumbrel", "-", "Tom & Jerry \u2014 \u2713 All here",
                            "my__files\\u{a}[x] \u2014 Getting ready\u2026", "-", "Send\u2026", "Receive\u2026", "-",
                            "About Lumbrel", "[x] Open when the computer starts", "Quit\u2026"}));
  // The rows start at index 2, after "Open Lumbrel" and the separator. Their ids are built from
  // the coffer id, not from the name shown.
  EXPECT_EQ(menu[2].id, "sending:" + receiving::coffer_id_to_hex(a));
  EXPECT_EQ(menu[3].id, "received:" + receiving::coffer_id_to_hex(b));
  EXPECT_EQ(menu.back().id, "quit");
}

TEST(TrayTheme, TheIconGoesUpAtOnceAndFollowsTheThemeOnceItIsKnown) {
  testing::AppFixture f;
  std::promise<void> answer;
  std::shared_future<void> answered = answer.get_future().share();
  std::atomic<int> queries{0};
  // Stands for a slow desktop: the query counts itself, then blocks until the test fulfils the
  // promise below.
  ThemeProbe theme([&] {
    ++queries;
    answered.wait();
    return true;
  });
  const auto picture = [&] { return f.shell->recorded_tray().picture("main").value_or(""); };
  // Up while the probe still waits for the desktop, with the dark picture.
  ASSERT_TRUE(put_up_tray(*f.app, theme));
  // The query is still blocked at this point. Had `put_up_tray` waited for it, the test would hang
  // in that call, because the promise is fulfilled later on this same thread.
  EXPECT_EQ(picture(), "lumbrel-tray-dark-idle");
  answer.set_value();
  // The picture changes on another thread at a time the test cannot know, so it is polled. The
  // limit turns a change that does not come into a failed check below instead of an endless loop.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (picture() != "lumbrel-tray-light-idle" && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(picture(), "lumbrel-tray-light-idle");
  // Asking again gives the kept answer; the count of one shows that neither this call nor the
  // icon's own probing ran the query a second time.
  EXPECT_TRUE(theme.answer());
  EXPECT_EQ(queries.load(), 1);
}

TEST(TrayItems, IdsGoBothWaysAndEveryOtherIdIsIgnored) {
  const auto id = testing::fresh_coffer_id();
  const std::string hex = receiving::coffer_id_to_hex(id);
  for (const TrayItem& item : std::vector<TrayItem>{Open{}, Sending{id}, Received{id}, Send{}, Receive{}, About{},
                                                    StartAtLogin{}, Quit{}}) {
    // The item structs have no equality operator, so the way there and back is compared through
    // the ids: id to item to id must end at the same text.
    auto back = parse_tray_item_id(tray_item_id(item));
    ASSERT_TRUE(back) << tray_item_id(item);
    EXPECT_EQ(tray_item_id(*back), tray_item_id(item));
  }
  std::string refused = hex;
  refused[0] = refused[0] == 'f' ? 'e' : 'f';
  // One near miss per rule: a digit short, digits that are not hex, a capital in the prefix, a
  // coffer id after a fixed item, a trailing space, nothing at all, a stray colon, a prefix
  // without its id, and an unknown word.
  for (const std::string& ignored : {"sending:" + hex.substr(1), "sending:" + std::string(64, 'g'), "Sending:" + hex,
                                     "open:" + hex, std::string("open "), std::string(), std::string("quit:"),
                                     std::string("received:"), std::string("menu")}) {
    EXPECT_FALSE(parse_tray_item_id(ignored)) << ignored;
  }
}

TEST(TrayTheme, OnlyTheFirstLineThatBeginsWithTheNameDecides) {
  struct Case {
    std::string output;
    bool light;
  };
  // The value is compared as text, so "0x01" is not light although it equals 1. The name is
  // matched as a prefix, so the line with a trailing X counts, and in the fifth case the first
  // line's 0x0 wins over the 0x1 after it.
  const std::vector<Case> cases = {
      {"\r\nHKEY_CURRENT_USER\\...\\Personalize\r\n    SystemUsesLightTheme    REG_DWORD    0x1\r\n", true},
      {"    SystemUsesLightTheme    REG_DWORD    0x0\n", false},
      {"    SystemUsesLightTheme    REG_DWORD    0x01\n", false},
      {"\tSystemUsesLightThemeX  REG_DWORD   0x1  \n", true},
      {"    SystemUsesLightTheme    REG_DWORD    0x0\n    SystemUsesLightTheme    REG_DWORD    0x1\n", false},
      {"    AppsUseLightTheme    REG_DWORD    0x1\n", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(light_theme_in_query(c.output), c.light) << c.output;
}

TEST(TrayPictures, FourDistinctPicturesOfTheSameSize) {
  // A set drops duplicates, so four names at the end mean that no two combinations of theme and
  // activity share one.
  std::set<std::string> names;
  for (bool light : {false, true}) {
    for (bool active : {false, true}) {
      auto p = tray_picture(light, active);
      names.insert(p.name);
      EXPECT_EQ(p.image.width, 64u);
      EXPECT_EQ(p.image.height, 64u);
      // Asserted, not just expected, because the pixel read below indexes into this buffer: row
      // 11, column 52 starts at byte (11 * 64 + 52) * 4 = 3024 of 16384.
      ASSERT_EQ(p.image.pixels.size(), 64u * 64u * 4u);
      // The dot's green is in the top-right corner of the active pictures.
      const auto* corner = &p.image.pixels[(11 * 64 + 52) * 4];
      // Both directions are checked: an active picture must have this opaque green here, and an
      // idle one must not.
      EXPECT_EQ(corner[1] == 164 && corner[3] == 255, active);
    }
  }
  EXPECT_EQ(names.size(), 4u);
}

// googletest builds a new fixture for each test, so recorded events and their counts start afresh.
struct TrayActions : ::testing::Test {
  platform::shell::RecordedTray& tray() { return f.shell->recorded_tray(); }
  testing::AppFixture f;
};

TEST_F(TrayActions, ClicksShowTheRightViewAndBadIdsDoNothing) {
  // Uses the run's shared probe, whose answer depends on the machine, so this test makes no claim
  // about the picture.
  ASSERT_TRUE(put_up_tray(*f.app));
  EXPECT_EQ(tray().tooltip("main"), "Lumbrel");
  EXPECT_EQ(lines(*tray().menu("main")).front(), "Open Lumbrel");
  // An icon with this id is already up, so the second attempt must report an error.
  EXPECT_FALSE(put_up_tray(*f.app));

  const auto id = testing::fresh_coffer_id();
  const auto hex = receiving::coffer_id_to_hex(id);
  // Clicked ahead of the good ids, so that a view opened for one of them would spoil the count and
  // order of the "show" events checked below.
  for (const std::string& bad : {"received:" + hex.substr(2), std::string("nothing")}) tray().click("main", bad);
  ASSERT_TRUE(tray().click("main", "received:" + hex));
  // Waiting here keeps the two views in order; otherwise the task for "send" could overtake this
  // one.
  ASSERT_TRUE(f.shell->wait_for("show"));
  ASSERT_TRUE(tray().click("main", "send"));
  ASSERT_TRUE(f.shell->wait_for("show", 2));
  std::vector<platform::shell::Json> shown;
  for (const auto& e : f.shell->events()) {
    if (e.event == "show") {
      EXPECT_EQ(e.target, "main");
      shown.push_back(e.payload);
    }
  }
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].dump(), R"({"kind":"received","id":")" + hex + R"("})");
  EXPECT_EQ(shown[1].dump(), R"({"kind":"send","id":null})");
  EXPECT_TRUE(f.app->get_window("main")->info()->visible);

  ASSERT_TRUE(tray().click("main", "about"));
  // About and quit are seen as window changes, not as "show" events, which leaves the count of two
  // untouched for the last check.
  ASSERT_TRUE(f.shell->wait_for_change("about created"));
  ASSERT_TRUE(tray().click("main", "quit"));
  ASSERT_TRUE(f.shell->wait_for_change("index.html#quit"));

  // While the keys step holds sharing back, a coffer's line only shows the window.
  f.state->keys_move_held = true;
  // Run to its end instead of clicked: that a count has not grown can be checked only once the
  // action is over.
  f.run(run_tray_action(*f.app, Receive{}));
  EXPECT_EQ(f.shell->count("show"), 2u);
}

}  // namespace
}  // namespace lumbrel_app::tray

namespace lumbrel_app::tray {
namespace {

TEST_F(TrayActions, TheToggleWritesTheOppositeOfTheCheckMarkAndSaysWhenItCannot) {
  // The test program runs from its build tree: the check mark shows off
  // whatever the wish, so the toggle asks for on, which cannot be had here.
  auto settings = *f.state->store->get_settings();
  // Sets the stored wish apart from the check mark, so the test can tell which of the two the
  // toggle turns round.
  settings.start_at_login = true;
  ASSERT_TRUE(f.state->store->put_settings(settings));
  f.run(toggle_start_at_login(*f.app));
  // Turning the stored wish round would have left false here; the toggle goes by the mark, which
  // shows off.
  EXPECT_TRUE(f.state->store->get_settings()->start_at_login);
  // The failure belongs to no coffer, so it is looked up under none.
  auto problem = problems::problem_for(f.app->state<problems::Problems>(), std::nullopt);
  ASSERT_TRUE(problem);
  EXPECT_EQ(std::get<problems::Failed>(*problem).message, std::string(desktop::no_login_entry_here));
  // The event and the tray refresh are due after a failure as well, once each.
  EXPECT_EQ(f.shell->count("start-at-login-changed"), 1u);
  EXPECT_EQ(f.desktop->tray_refreshes(), 1);
}

}  // namespace
}  // namespace lumbrel_app::tray
