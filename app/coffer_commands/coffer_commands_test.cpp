/*
 * Runs the coffer commands through the command table against a real store and real files in a test
 * folder, with a fake shell and fake servings. The view tests compare JSON as dumped text, so key
 * order, nulls and sorting are checked along with the values. Recorded file rows and files on disk
 * are set up separately and often differ on purpose, which shows where a size comes from. The
 * relay hint is tested directly on sharing_view_json.
 */
#include "app/coffer_commands/coffer_commands.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "app/coffer_commands/view.hpp"
#include "app/problems/problems.hpp"
#include "app/testing/call_command.hpp"
#include "app/testing/fakes.hpp"

namespace lumbrel_app::coffer_commands {
namespace {

namespace fs = std::filesystem;
using lumbrel_core::store::CofferKind;
using lumbrel_core::store::OwnedFile;
using testing::FakeRunning;

struct CofferCommandsTest : ::testing::Test, testing::CommandFixture {
  CofferCommandsTest() { add_coffer_commands(table); }
  // Stores is_dir as given without looking at the disk; the cases of a changed kind rely on the
  // two disagreeing.
  void link(const OwnedCoffer& c, std::string name, const fs::path& path, bool is_dir, bool at_top = false) {
    ASSERT_TRUE(state->store->add_linked_entry(c.coffer_id, {std::move(name), path, is_dir, std::nullopt, 1, at_top}));
  }
  // Adds rows to the store alone, so a path recorded here needs no file on disk.
  void record(const OwnedCoffer& c, std::vector<std::pair<std::string, std::uint64_t>> files) {
    std::vector<OwnedFile> rows;
    for (auto& [p, size] : files) rows.push_back(OwnedFile{p, size, 1, 1, {}, std::nullopt});
    ASSERT_TRUE(state->store->upsert_owned_file(c.coffer_id, rows));
  }
  static void write(const fs::path& p, std::string_view bytes) {
    // An output stream creates no folders, so the parents have to exist before it opens the file.
    fs::create_directories(p.parent_path());
    std::ofstream(p) << bytes;
  }
};

TEST_F(CofferCommandsTest, ViewOfEntriesWithSizesMissingMarksAndTheSort) {
  const auto c = add_owned("Trip", true, CofferKind::App, true);
  const fs::path own = c.root_path;
  // The own folder is listed only while a regular marker file lies at its root; the marker itself
  // must not appear among the entries.
  write(own / ".lumbrel-drive", "marker");
  write(own / "Photos" / "x.jpg", "12345");
  write(own / "notes.txt", "abc");
  // This file and the symbolic link after it must both stay out of the view: one is a system name,
  // the other is skipped as a link.
  write(own / ".DS_Store", "skipped");
  fs::create_symlink(own / "notes.txt", own / "link");
  const fs::path elsewhere = dir / "Documents";
  write(elsewhere / "photos" / "a.jpg", "a");
  write(elsewhere / "gone.txt", "x");
  write(elsewhere / "Top" / "t.txt", "t");
  // Linked as a file below but a folder on disk, so the entry has to count as missing.
  write(elsewhere / "became_folder" / "y", "y");
  fs::create_directories(elsewhere / "target");
  // Linked as a folder below, but a link now stands at its path; that counts as missing even
  // though the target exists.
  fs::create_directory_symlink(elsewhere / "target", elsewhere / "now_a_link");
  link(c, "photos", elsewhere / "photos", true);
  link(c, "gone.txt", elsewhere / "gone.txt", false);
  link(c, "became_folder", elsewhere / "became_folder", false);
  link(c, "now_a_link", elsewhere / "now_a_link", true);
  // Points at a folder that exists, but no recorded file lies under this name: the size is null
  // and the entry is not missing.
  link(c, "unrecorded", elsewhere / "photos", true);
  // Deleted after linking: the entry stays in the view, marked missing, with the size 3 from its
  // record.
  fs::remove(elsewhere / "gone.txt");
  // photos gets 10 + 5 = 15 although a.jpg holds one byte on disk, so the records decide. The 100
  // of photos2/x belongs to no entry, because a shared beginning of the name is not enough.
  record(c, {{"photos/a.jpg", 10}, {"photos/b/c.jpg", 5}, {"photos2/x", 100}, {"gone.txt", 3}});

  auto [ok, view] = call("coffer", {{"cofferId", c.coffer_id.to_hex()}});
  ASSERT_TRUE(ok) << view.dump();
  std::vector<std::string> keys;
  for (const auto& [k, v] : view.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "entries", "sharing", "own_folder", "folder_there", "folder",
                                            "problem"}));
  EXPECT_EQ(view["own_folder"], true);
  EXPECT_EQ(view["folder_there"], true);
  EXPECT_EQ(view["folder"], own.string());
  EXPECT_TRUE(view["problem"].is_null());
  const std::string entry_keys = "name size is_dir linked missing left_out place at_top ";
  std::vector<std::string> got;
  for (const auto& e : view["entries"]) {
    std::string keyline;
    for (const auto& [k, v] : e.items()) keyline += k + " ";
    EXPECT_EQ(keyline, entry_keys);
    got.push_back(e.dump());
  }
  // Sets the keys in the same order as entry_json, since the rows are compared as dumped text.
  const auto row = [](std::string name, Json size, bool is_dir, bool linked, bool missing, bool left_out, Json place,
                      bool at_top) {
    Json j = Json::object();
    j["name"] = name;
    j["size"] = size;
    j["is_dir"] = is_dir;
    j["linked"] = linked;
    j["missing"] = missing;
    j["left_out"] = left_out;
    j["place"] = place;
    j["at_top"] = at_top;
    return j.dump();
  };
  // Names sort by bytes, so Photos with its capital comes before became_folder, and photos near
  // the end. Photos is left out because the linked photos has the same name apart from case; its 5
  // is the length of x.jpg on disk.
  EXPECT_EQ(got, (std::vector<std::string>{
                     row("Photos", 5, true, false, false, true, nullptr, false),
                     row("became_folder", nullptr, false, true, true, false, "Documents", false),
                     row("gone.txt", 3, false, true, true, false, "Documents", false),
                     row("notes.txt", 3, false, false, false, false, nullptr, false),
                     row("now_a_link", nullptr, true, true, true, false, "Documents", false),
                     row("photos", 15, true, true, false, false, "Documents", false),
                     row("unrecorded", nullptr, true, true, false, false, "Documents", false),
                 }));

  // A coffer of one folder at its top, with a file linked later: the top
  // counts every recorded file not under another entry's name.
  const auto made = add_owned("Made");
  link(made, "notes.txt", elsewhere / "Top" / "t.txt", false);
  link(made, "Top", elsewhere / "Top", true, true);
  // Top gets 7 + 100 + 4 = 111: t.txt, sub/u and notes.txt2. The linked notes.txt gets 3 + 1 = 4,
  // from its own row and the one under notes.txt/.
  record(made, {{"t.txt", 7}, {"sub/u", 100}, {"notes.txt", 3}, {"notes.txt/v", 1}, {"notes.txt2", 4}});
  auto [made_ok, made_view] = call("coffer", {{"cofferId", made.coffer_id.to_hex()}});
  ASSERT_TRUE(made_ok);
  ASSERT_EQ(made_view["entries"].size(), 2u);
  // Top was linked second and notes.txt would sort after it anyway only by case; what puts it
  // first is at_top, which is compared before the name.
  EXPECT_EQ(made_view["entries"][0].dump(), row("Top", 111, true, true, false, false, "Documents", true));
  EXPECT_EQ(made_view["entries"][1]["size"], 4);
  EXPECT_EQ(made_view["entries"][1]["place"], "Top");
}

TEST_F(CofferCommandsTest, SharingFiguresProblemsAndRefusals) {
  const auto c = add_owned("Plain");
  auto view = [&] { return call("coffer", {{"cofferId", c.coffer_id.to_hex()}}).second; };
  auto first = view();
  EXPECT_EQ(first["entries"], Json::array());
  EXPECT_EQ(first["folder_there"], false);
  EXPECT_EQ(first["own_folder"], false);
  EXPECT_TRUE(first["folder"].is_null());
  // A coffer without an entry in the map reads as off, with null texts and the zero and false
  // values of an untouched activity record.
  EXPECT_EQ(first["sharing"].dump(),
            "{\"state\":\"off\",\"message\":null,\"has_link\":false,\"unreachable_outside\":null,\"readers\":0,\"bytes_per_second\":0,"
            "\"preparing\":false,\"relay_only\":null,\"giving_way\":false,\"local_network_declined\":false}");
  // The text of the busy mark reaches the window unchanged as the message.
  set_sharing(c.coffer_id, state::Busy{"Removing\u2026"});
  EXPECT_EQ(view()["sharing"]["state"], "busy");
  EXPECT_EQ(view()["sharing"]["message"], "Removing\u2026");
  set_sharing(c.coffer_id, state::FailedToStart{"It did not start."});
  EXPECT_EQ(view()["sharing"]["message"], "It did not start.");
  auto running = std::make_shared<FakeRunning>(false, 3, "link");
  set_sharing(c.coffer_id, state::Running{running});
  const auto on = view()["sharing"];
  EXPECT_EQ(on["state"], "on");
  EXPECT_EQ(on["has_link"], true);
  EXPECT_EQ(on["readers"], 3);
  EXPECT_TRUE(on["relay_only"].is_null());
  EXPECT_TRUE(on["unreachable_outside"].is_null());
  // Changes the serving already in the map; the next view must show it, as the figures are asked
  // for anew on each call.
  running->set_unreachable_outside(true);
  EXPECT_EQ(view()["sharing"]["unreachable_outside"], std::string(outside_unreachable_hint));
  problems::set_problem(*app, c.coffer_id, problems::Ejected{});
  EXPECT_EQ(view()["problem"].dump(), "{\"kind\":\"ejected\"}");

  // A coffer of this kind is refused with the sentence for one that is gone, although its row is
  // stored.
  const auto cli = add_owned("Tool", true, CofferKind::Cli);
  EXPECT_EQ(call("coffer", {{"cofferId", cli.coffer_id.to_hex()}}),
            (std::pair<bool, Json>{false, "that coffer is not on this device any more"}));
  // One hex digit is cut off, so the id fails to parse and the store is not asked.
  EXPECT_EQ(call("coffer", {{"cofferId", c.coffer_id.to_hex().substr(1)}}),
            (std::pair<bool, Json>{false, "not a coffer id"}));
}

TEST(RelayHint, OnlyWhenRelayedAndTheLocalNetworkWasNotDeclined) {
  const auto id = testing::fresh_coffer_id();
  // A minimal serving whose activity is always relayed, so that the declined flag alone decides
  // between the two cases.
  struct Relayed final : state::RunningSharing {
    bool declined;
    explicit Relayed(bool d) : declined(d) {}
    asio::awaitable<void> stop() override { co_return; }
    lumbrel_core::transport::ReaderActivity activity() const override {
      lumbrel_core::transport::ReaderActivity a;
      a.only_relayed = true;
      a.local_network_declined = declined;
      return a;
    }
    std::optional<std::string> link() const override { return std::nullopt; }
  };
  state::SharingMap map;
  map[id] = state::Running{std::make_shared<Relayed>(false)};
  EXPECT_EQ(sharing_view_json(map, id)["relay_only"], std::string(relay_hint));
  map[id] = state::Running{std::make_shared<Relayed>(true)};
  EXPECT_TRUE(sharing_view_json(map, id)["relay_only"].is_null());
}

TEST_F(CofferCommandsTest, RemovingAndShowingEntries) {
  const auto c = add_owned("Trips");
  const fs::path docs = dir / "Docs";
  write(docs / "Trip" / "a.jpg", "a");
  write(docs / "Top" / "x", "x");
  link(c, "Trip", docs / "Trip", true);
  link(c, "Top", docs / "Top", true, true);
  record(c, {{"Trip/a.jpg", 1}, {"Trip/b/c.jpg", 1}, {"Trip2/x.jpg", 1}});
  const std::string hex = c.coffer_id.to_hex();

  // Names are compared with their case, so trip does not find Trip.
  EXPECT_EQ(call("remove_entry", {{"cofferId", hex}, {"name", "trip"}}),
            (std::pair<bool, Json>{false, std::string(kNotTakenOutHere)}));
  EXPECT_EQ(call("remove_entry", {{"cofferId", hex}, {"name", "Top"}}),
            (std::pair<bool, Json>{false, std::string(kTopNotTakenOut)}));
  // Neither refusal may announce a change.
  EXPECT_EQ(shell->count("coffer-changed"), 0u);

  auto running = std::make_shared<FakeRunning>();
  set_sharing(c.coffer_id, state::Running{running});
  EXPECT_EQ(call("remove_entry", {{"cofferId", hex}, {"name", "Trip"}}), (std::pair<bool, Json>{true, nullptr}));
  EXPECT_EQ(running->notifies(), 1);
  EXPECT_EQ(shell->count("coffer-changed"), 1u);
  // The records under Trip/ went with the entry, while Trip2/x.jpg shares just the first letters
  // and stays.
  auto files = state->store->list_owned_files(c.coffer_id).value();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].path, "Trip2/x.jpg");
  // Taking an entry out leaves the user's file where it was.
  EXPECT_TRUE(fs::exists(docs / "Trip" / "a.jpg"));

  EXPECT_EQ(call("show_entry", {{"cofferId", hex}, {"name", "top"}}),
            (std::pair<bool, Json>{false, std::string(kNotThereAnyMore)}));
  EXPECT_EQ(call("show_entry", {{"cofferId", hex}, {"name", "Top"}}), (std::pair<bool, Json>{true, nullptr}));
  ASSERT_EQ(shell->opened().size(), 1u);
  // The folder that holds Top is opened, not Top itself.
  EXPECT_EQ(shell->opened()[0], "file://" + docs.string());
  // The entry is still in the store now, so this refusal comes from the look at the disk and not
  // from the name search.
  fs::remove_all(docs / "Top");
  EXPECT_EQ(call("show_entry", {{"cofferId", hex}, {"name", "Top"}}),
            (std::pair<bool, Json>{false, std::string(kNotThereAnyMore)}));
  EXPECT_EQ(shell->opened().size(), 1u);
}

}  // namespace
}  // namespace lumbrel_app::coffer_commands
