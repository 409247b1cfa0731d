/*
 * Checks the JSON that `received_contents_step` gives back against rows built by hand. The fixture
 * puts one joined coffer into a store; a test then records left-out paths or downloaded files for
 * it and passes a small manifest made in memory, or none. Many checks compare the `dump()` text,
 * so the order of the keys counts as well as their values.
 */
#include "app/receiving/choice/contents.hpp"

#include <gtest/gtest.h>

#include "app/testing/fakes.hpp"

namespace lumbrel_app::receiving::choice {
namespace {

using lumbrel_app::testing::AppFixture;
using lumbrel_app::testing::fresh_coffer_id;
using lumbrel_core::manifest::Manifest;
using platform::shell::Json;

// The sizes set the expected order, larger first: Photos adds up to 5 + 7 = 12 bytes in 2 files
// and so comes before a.txt with 10.
std::shared_ptr<const Manifest> photos() {
  auto m = std::make_shared<Manifest>();
  m->entries = {{"Photos/x.jpg", 5, 0, {}}, {"Photos/y.jpg", 7, 0, {}}, {"a.txt", 10, 0, {}}};
  return m;
}

// `f` and `id` stand below the constructor but are built before its body runs, so the body may use
// both.
struct Contents : ::testing::Test {
  Contents() {
    lumbrel_core::store::JoinedCoffer c;
    c.coffer_id = id;
    c.output_dir = f.data_dir / "got";
    c.kind = lumbrel_core::store::CofferKind::App;
    EXPECT_TRUE(f.state->store->insert_joined_coffer(c));
  }
  // A failed step is reported and gives a null Json, so the error is never dereferenced as a
  // value.
  Json contents(std::optional<std::string> folder, std::shared_ptr<const Manifest> m) {
    auto r = received_contents_step(*f.state->store, id, folder, std::move(m));
    EXPECT_TRUE(r);
    return r ? *r : Json();
  }
  void leave_out(std::vector<std::string> paths) { ASSERT_TRUE(f.state->store->set_left_out(id, paths)); }
  AppFixture f;
  lumbrel_core::base::CofferId id = fresh_coffer_id();
};

// The text is joined without JSON escaping, so a name given here must hold no quote, backslash or
// control character.
std::string row(const std::string& name, const std::string& shown, bool dir, int files, int bytes,
                const std::string& tick, bool here, bool on) {
  return "{\"name\":\"" + name + "\",\"shown\":\"" + shown + "\",\"is_dir\":" + (dir ? "true" : "false") +
         ",\"files\":" + std::to_string(files) + ",\"bytes\":" + std::to_string(bytes) + ",\"tick\":\"" + tick +
         "\",\"here\":" + (here ? "true" : "false") + ",\"on_coffer\":" + (on ? "true" : "false") + "}";
}

TEST_F(Contents, TopLevelOfAKnownManifest) {
  EXPECT_EQ(contents(std::nullopt, photos()).dump(),
            "{\"entries\":[" + row("Photos", "Photos", true, 2, 12, "on", false, true) + "," +
                row("a.txt", "a.txt", false, 1, 10, "on", false, true) +
                "],\"known\":true,\"left_out\":[],\"staying\":[]}");
}

// One of two files left out makes the folder "part". Inside it, y.jpg with 7 bytes comes before
// x.jpg with 5.
TEST_F(Contents, AFileLeftOutInsideAFolder) {
  leave_out({"Photos/x.jpg"});
  EXPECT_EQ(contents(std::nullopt, photos())["entries"][0]["tick"], "part");
  EXPECT_EQ(contents("Photos", photos())["entries"].dump(),
            "[" + row("Photos/y.jpg", "y.jpg", false, 1, 7, "on", false, true) + "," +
                row("Photos/x.jpg", "x.jpg", false, 1, 5, "off", false, true) + "]");
}

TEST_F(Contents, AWholeFolderLeftOutAndOneTheVersionNoLongerHas) {
  leave_out({"Gone", "Photos"});
  // The recorded file is what makes Gone `here` and puts it in `staying`. Photos has no such
  // record, so it is left out without staying. Gone is not in the manifest either, hence its 0
  // files, 0 bytes and false `on_coffer`.
  const std::vector<lumbrel_core::store::DownloadedFile> files = {{"Gone/old.txt", "Gone/old.txt", 1, 0, 0, {}}};
  ASSERT_TRUE(f.state->store->record_downloaded_file(id, files));
  const auto top = contents(std::nullopt, photos());
  EXPECT_EQ(top["entries"].dump(), "[" + row("Photos", "Photos", true, 2, 12, "off", false, true) + "," +
                                       row("a.txt", "a.txt", false, 1, 10, "on", false, true) + "," +
                                       row("Gone", "Gone", false, 0, 0, "off", true, false) + "]");
  EXPECT_EQ(top["left_out"].dump(), "[\"Gone\",\"Photos\"]");
  EXPECT_EQ(top["staying"].dump(), "[{\"name\":\"Gone\",\"shown\":\"Gone\"}]");
  // Leaving out the folder reaches both files in it, though neither has a path of its own in the
  // choice.
  for (const auto& r : contents("Photos", photos())["entries"]) EXPECT_EQ(r["tick"], "off");
}

// All three sizes are 3, so the name decides: "B" is 0x42, "a" 0x61 and "b" 0x62. The manifest
// lists them in another order, so keeping its order would fail.
TEST_F(Contents, EqualSizesSortByNameInByteOrder) {
  auto m = std::make_shared<Manifest>();
  m->entries = {{"b", 3, 0, {}}, {"B", 3, 0, {}}, {"a", 3, 0, {}}};
  const auto entries = contents(std::nullopt, m)["entries"];
  EXPECT_EQ(entries[0]["name"], "B");
  EXPECT_EQ(entries[1]["name"], "a");
  EXPECT_EQ(entries[2]["name"], "b");
}

// With no manifest there is no tree to nest in, so Photos/2024 gets a row of its own beside Photos
// and is shown by its full path.
TEST_F(Contents, WithoutAManifestOnlyLeftOutRowsAtTheTop) {
  leave_out({"Photos", "Photos/2024", "\u202Ex"});
  const auto top = contents(std::nullopt, nullptr);
  EXPECT_EQ(top["known"], false);
  ASSERT_EQ(top["entries"].size(), 3u);
  EXPECT_EQ(top["entries"][0]["shown"], "Photos");
  EXPECT_EQ(top["entries"][1]["shown"], "Photos/2024");
  // U+202E turns the direction of the text after it, so `shown` spells it out as visible
  // characters.
  EXPECT_EQ(top["entries"][2]["shown"], "\\u{202e}x");
  EXPECT_TRUE(contents("Photos", nullptr)["entries"].empty());
}

TEST_F(Contents, ACofferNotReceivedHereIsEmpty) {
  auto r = received_contents_step(*f.state->store, fresh_coffer_id(), std::nullopt, nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dump(), "{\"entries\":[],\"known\":false,\"left_out\":[],\"staying\":[]}");
}

// The top level is asked for with no folder at all, not with "". A trailing slash does not match
// the folder's name either.
TEST_F(Contents, FoldersThatNameNothingGiveNoTreeRows) {
  for (const char* folder : {"", "Photos/", "Nope"}) {
    EXPECT_TRUE(contents(folder, photos())["entries"].empty()) << folder;
  }
}

}  // namespace
}  // namespace lumbrel_app::receiving::choice
