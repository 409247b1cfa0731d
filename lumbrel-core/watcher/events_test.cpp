/*
 * Checks the difference between two manifests, then feeds one adapter a series of pass events and
 * inspects what reached the sink. Two new versions in a row show that the adapter moves its
 * reference point along.
 */
#include "lumbrel-core/watcher/events.hpp"

#include <gtest/gtest.h>

namespace lumbrel_core::watcher {
namespace {

// Entries keep the order given and the merge relies on sorted paths, so callers must list them
// sorted. Time and hash are the same for all, leaving only path and size to differ.
SharedManifest manifest_of(std::vector<std::pair<std::string, std::uint64_t>> files) {
  manifest::Manifest m;
  for (auto& [path, size] : files) m.entries.push_back({path, size, 1, {}});
  return std::make_shared<const manifest::Manifest>(std::move(m));
}

TEST(ManifestChanges, AddedChangedAndRemovedPaths) {
  const auto before = manifest_of({{"a", 1}, {"b", 1}, {"c", 1}});
  const auto after = manifest_of({{"a", 1}, {"b", 2}, {"d", 1}});
  // The size of b goes from 1 to 2, c exists only before and d only after.
  EXPECT_EQ(manifest_changes(before, after), (ManifestChanges{{"d"}, {"b"}, {"c"}}));
  EXPECT_EQ(manifest_changes(nullptr, before), (ManifestChanges{{"a", "b", "c"}, {}, {}}));
  EXPECT_EQ(manifest_changes(before, before), ManifestChanges{});
}

TEST(PassEventAdapter, TurnsPassEventsIntoSharingEventsAndFollowsEachNewVersion) {
  std::vector<SharingEvent> got;
  SharedManifest current = manifest_of({{"a", 1}});
  PassEventAdapter adapter([&](SharingEvent e) { got.push_back(std::move(e)); }, current);
  const auto v1 = manifest_of({{"a", 1}, {"b", 1}});
  const auto v2 = manifest_of({{"b", 1}});
  const std::vector<std::string> missing{"Photos"}, shadowed;
  adapter(PassEvent{PassEvent::Progress{3, 9}});
  adapter(PassEvent{PassEvent::NewVersion{v1}});
  adapter(PassEvent{PassEvent::NewVersion{v2}});
  adapter(PassEvent{PassEvent::GivingWay{true}});
  adapter(PassEvent{PassEvent::WalkReport{missing, shadowed}});
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(std::get<SharingEvent::Progress>(got[0].kind).total, 9u);
  // Each difference is taken against the version passed on just before.
  EXPECT_EQ(std::get<SharingEvent::Published>(got[1].kind).changes, (ManifestChanges{{"b"}, {}, {}}));
  EXPECT_EQ(std::get<SharingEvent::Published>(got[2].kind).changes, (ManifestChanges{{}, {}, {"a"}}));
  // The adapter writes through its reference to this local, which now points to the very manifest
  // last passed in.
  EXPECT_EQ(current, v2);
  EXPECT_TRUE(std::get<SharingEvent::GivingWay>(got[3].kind).giving_way);
  EXPECT_EQ(std::get<SharingEvent::WalkReport>(got[4].kind).missing, missing);
}

}  // namespace
}  // namespace lumbrel_core::watcher
