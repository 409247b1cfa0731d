/*
 * Feeds sharing events one by one to apply_sharing_event and checks what the window would show:
 * the events emitted and the problem stored for the coffer. A table goes through the kinds of
 * event, each case starting from a recorded failure, so that a problem cleared, replaced or left
 * alone can be told apart. Two more tests wrap a database error and a full disk in a sharing
 * failure and check which words are chosen.
 */
#include "app/serving/mod/events.hpp"

#include <gtest/gtest.h>

#include "app/problems/problems.hpp"
#include "app/testing/fakes.hpp"
#include "app/words/words.hpp"
#include "platform/log/testing/capture.hpp"

namespace lumbrel_app::serving {
namespace {

using Event = lumbrel_core::watcher::SharingEvent;
using lumbrel_core::share::error::ShareError;
using lumbrel_core::share::pass::PassOutcome;
using platform::shell::Json;

TEST(SharingEvents, EachKindShowsWhatItShould) {
  struct Case {
    const char* name;
    Event event;
    std::vector<std::string> emitted;          // window events other than "problems-changed"
    // Nothing here means the event cleared the problem; `before` means the event must leave the
    // earlier failure standing.
    std::optional<problems::Problem> problem;  // after the event, starting from a failure
  };
  const problems::Problem before = problems::Failed{"it broke"};
  const Case cases[] = {
      {"settling", {Event::Settling{}}, {}, before},
      {"progress", {Event::Progress{1, 2}}, {}, before},
      {"published", {Event::Published{}}, {"coffer-changed"}, std::nullopt},
      {"unchanged", {Event::Unchanged{}}, {"coffer-changed"}, std::nullopt},
      {"failed", {Event::Failed{ShareError(ShareError::NotOwned{})}}, {},
       problems::Failed{"this device does not own that coffer"}},
      {"drive missing", {Event::DriveMissing{}}, {}, problems::Ejected{}},
      {"not watched", {Event::NotWatched{}}, {}, problems::SeenSlowly{}},
      {"giving way off", {Event::GivingWay{false}}, {"giving-way"}, before},
      {"walk report", {Event::WalkReport{}}, {"coffer-changed"}, before},
      {"left out, unchanged", {Event::Unchanged{{{"locked", "Lumbrel may not read it"}}}}, {"coffer-changed"},
       problems::Failed{"Left out, the rest is shared: \"locked\" (Lumbrel may not read it)."}},
      {"left out, published",
       {Event::Published{{}, nullptr, PassOutcome{0, {}, {{"a", "x"}, {"b\\x{e9}", "y"}, {"c", "z"}, {"d", "w"}, {"e", "v"}, {"f", "u"}, {"g", "t"}}}}},
       {"coffer-changed"},
       problems::Failed{"Left out, the rest is shared: \"a\" (x); \"b\\x{e9}\" (y); \"c\" (z); \"d\" (w); \"e\" (v); and 2 more."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::AppFixture f;
    platform::log::testing::CaptureLog log("warn");
    const CofferId id = testing::fresh_coffer_id();
    problems::set_problem(*f.app, id, before);
    // Counted after the failure is set, so the events that setting it emits fall outside the range
    // checked below.
    const auto start = f.shell->events().size();
    apply_sharing_event(*f.app, id, c.event);
    std::vector<std::string> emitted;
    const auto events = f.shell->events();
    for (auto i = start; i < events.size(); ++i) {
      if (events[i].event != "problems-changed") emitted.push_back(events[i].event);
    }
    EXPECT_EQ(emitted, c.emitted);
    EXPECT_EQ(problems::problem_for(f.app->state<problems::Problems>(), id), c.problem);
    // No case in the table carries an error with prepared words: NotOwned shows its own message,
    // so this line must not be logged.
    EXPECT_FALSE(log.contains("said in the window in words"));
    if (c.emitted == std::vector<std::string>{"giving-way"}) {
      EXPECT_EQ(events.back().payload.dump(), Json({{"coffer_id", id.to_hex()}, {"giving_way", false}}).dump());
    }
    // Picks the published and unchanged cases with nothing left out. Exactly two events are
    // expected, and the size is asserted first because start + 1 is read next.
    if (c.emitted == std::vector<std::string>{"coffer-changed"} && !c.problem) {
      // "coffer-changed" comes before the problem is cleared.
      ASSERT_EQ(events.size(), start + 2);
      EXPECT_EQ(events[start + 1].event, "problems-changed");
      EXPECT_TRUE(events[start].payload.is_null());
    }
  }
}

TEST(SharingEvents, AFailureOfOurOwnRecordsShowsItsPreparedWords) {
  testing::AppFixture f;
  platform::log::testing::CaptureLog log("warn");
  const CofferId id = testing::fresh_coffer_id();
  // The database error sits inside the ShareError, so its words come from the search through the
  // error chain and not from the outer message.
  ShareError error(lumbrel_core::errors::StoreError::Sqlite{{5, 5, "database is locked"}});
  apply_sharing_event(*f.app, id, Event{Event::Failed{error}});
  EXPECT_EQ(problems::problem_for(f.app->state<problems::Problems>(), id),
            problems::Problem(problems::Failed{std::string(words::records_sentence)}));
  // Logged once: when prepared words are found, own_disk_full_words, which logs the same text, is
  // not called.
  EXPECT_EQ(log.count("said in the window in words"), 1u);
}

// Only a write of Lumbrel's own can find a disk full while it shares: the
// words name its data folder, not the shared file being read.
TEST(SharingEvents, AFullDiskNamesLumbrelsOwnFolder) {
  testing::AppFixture f;
  platform::log::testing::CaptureLog log("warn");
  const CofferId id = testing::fresh_coffer_id();
  using lumbrel_core::errors::ManifestError;
  const auto full = platform::error::IoError::from_errno(ENOSPC);
  // The full disk lies two levels down, an IoError in a ManifestError in a ShareError, so it is
  // found only by following source(). The path in the error differs from the data folder on
  // purpose: the words must name the folder.
  const ShareError outboard(ShareError::Manifest{ManifestError(ManifestError::Io{f.data_dir / "cache" / "x", full})});
  apply_sharing_event(*f.app, id, Event{Event::Failed{outboard}});
  EXPECT_EQ(problems::problem_for(f.app->state<problems::Problems>(), id),
            problems::Problem(problems::Failed{"There is no space left on the disk of Lumbrel's own folder \u201c" +
                                               f.data_dir.string() + "\u201d. Free some space there."}));
}

}  // namespace
}  // namespace lumbrel_app::serving
