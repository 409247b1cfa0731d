#include "app/receiving/places.hpp"

#include <gtest/gtest.h>

#include "platform/fs/testing/temp_dir.hpp"

namespace lumbrel_app::receiving {
namespace {

namespace fs = std::filesystem;

TEST(UnwritablePlaces, AFileStandsForTheFolderItGoesIn) {
  UnwritablePlaces places;
  for (const char* path : {"a-locked/big.bin", "a-locked/small.txt", "a/b/c.txt", "top.txt"}) places.add(path);
  EXPECT_EQ(places.folders(), (std::set<std::string>{"", "a-locked", "a/b"}));
  for (std::size_t i = 0; i < 2 * most_places_looked_at; ++i) places.add("many/" + std::to_string(i) + "/f");
  EXPECT_EQ(places.folders().size(), most_places_looked_at);
  places.clear();
  EXPECT_TRUE(places.empty());
}

// A folder not there yet is seen as the nearest one above it, which it would
// be made in; a change of modes is a change.
TEST(LookAtPlaces, TheNearestFolderThereIsLookedAtAndAChangeOfModesShows) {
  platform::fs::testing::TempDir dir;
  const fs::path folder = dir / "In";
  fs::create_directories(folder / "a");
  const std::set<std::string> places{"", "a", "a/missing/deeper", "gone"};
  const auto before = look_at_places(folder, places);
  ASSERT_EQ(before.size(), 4u);
  EXPECT_EQ(before.at("a/missing/deeper"), before.at("a"));
  EXPECT_EQ(before.at("gone"), before.at(""));
  EXPECT_NE(before.at("a"), before.at(""));
  EXPECT_TRUE(look_at_places(dir / "not-there", places).empty());

  EXPECT_FALSE(place_opened(look_at_places(folder, places), before));
  fs::permissions(folder / "a", fs::perms(0555));
  const auto after = look_at_places(folder, places);
  EXPECT_NE(after.at("a"), before.at("a"));
  EXPECT_EQ(after.at(""), before.at(""));
  fs::permissions(folder / "a", fs::perms(0755));
}

TEST(LookAtPlaces, APlaceOpensWhenItMayBeWrittenInAndChanged) {
  PlaceLook locked;
  locked.mode = 040555;
  PlaceLook open = locked;
  open.writable = true;
  open.mode = 040755;
  PlaceLook still_open = open;  // open, but not changed since
  const struct {
    PlacesLook now;
    std::optional<PlacesLook> before;
    bool opened;
  } cases[] = {
      {{{"a", locked}}, std::nullopt, false},
      {{{"a", open}}, std::nullopt, true},  // the first look after the round
      {{{"a", open}}, PlacesLook{{"a", locked}}, true},
      {{{"a", still_open}}, PlacesLook{{"a", open}}, false},  // refused though the system says yes: once only
      {{{"a", locked}}, PlacesLook{{"a", open}}, false},
      {{{"a", locked}, {"b", open}}, PlacesLook{{"a", locked}}, true},
      {{}, PlacesLook{{"a", locked}}, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(place_opened(cases[i].now, cases[i].before), cases[i].opened) << i;
  }
}

}  // namespace
}  // namespace lumbrel_app::receiving
