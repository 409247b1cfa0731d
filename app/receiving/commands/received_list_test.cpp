/*
 * Fills a test app's store and receivers directly, runs received_list on it and compares the JSON,
 * in places as exact text so that key order and nulls are pinned too. The tests cover the order of
 * items, names made from ids, the choice between a receiver's saved-as note and the stored
 * records, and a coffer being forgotten.
 */
#include "app/receiving/commands/received_list.hpp"

#include <gtest/gtest.h>

#include "app/receiving/start.hpp"
#include "app/testing/fakes.hpp"

namespace lumbrel_app::receiving::commands {
namespace {

using lumbrel_app::testing::AppFixture;
using lumbrel_app::testing::fresh_coffer_id;
using lumbrel_core::store::CofferKind;
using lumbrel_core::store::DownloadedFile;
using lumbrel_core::store::JoinedCoffer;
using platform::shell::Json;

// Each call makes a fresh id, so a test must keep the returned value to find its coffer in the
// list.
JoinedCoffer joined(const std::filesystem::path& folder, std::uint64_t at, std::optional<std::string> name) {
  JoinedCoffer c;
  c.coffer_id = fresh_coffer_id();
  c.output_dir = folder;
  c.joined_at_ms = at;
  c.kind = CofferKind::App;
  c.name = std::move(name);
  return c;
}

// `held` must stay before `f`, which is built from it.
struct Listed {
  std::shared_ptr<AppReceivers> held = std::make_shared<AppReceivers>();
  AppFixture f{held};
};

Json list_of(AppFixture& f) {
  auto r = f.run(received_list(*f.state, holder::receivers_of(*f.app)));
  // The error may be read only when there is no value, hence the condition. A failed call marks
  // the test failed and gives back null JSON instead of stopping the program.
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return r ? *r : Json();
}

TEST(ReceivedListCommand, EmptyWhenNothingIsReceived) {
  Listed l;
  auto& f = l.f;
  EXPECT_EQ(list_of(f).dump(), "[]");
}

TEST(ReceivedListCommand, ReceivedCoffersThenWaitingLinksWithTheirStatuses) {
  Listed l;
  auto& f = l.f;
  auto& store = *f.state->store;
  // Stored in the reverse of their joining times, 20 before 10, so the list can pass only if it
  // goes by time and not by insertion. The empty name of the other coffer must turn into one made
  // from its id.
  const auto second = joined(f.data_dir / "b", 20, "Second");
  const auto first = joined(f.data_dir / "a", 10, std::string());
  ASSERT_TRUE(store.insert_joined_coffer(second));
  ASSERT_TRUE(store.insert_joined_coffer(first));
  const auto waiting = fresh_coffer_id();
  ASSERT_TRUE(store.add_waiting_link(waiting, 30));
  holder::mark_waiting_sender(*f.app, waiting, 30, std::nullopt);

  const auto list = list_of(f);
  ASSERT_EQ(list.size(), 3u);
  const std::string first_hex = first.coffer_id.to_hex();
  // No receiver has reported for this coffer, so its state is empty, its counts are zero and its
  // message and time are null.
  EXPECT_EQ(list[0].dump(), "{\"id\":\"" + first_hex + "\",\"name\":\"Coffer " + first_hex.substr(0, 8) +
                                "\",\"folder\":\"" + (f.data_dir / "a").string() +
                                "\",\"paused\":false,\"waiting\":false,\"saved_as\":{\"lines\":[],\"more\":0,"
                                "\"files\":0},\"left_out\":[],\"state\":\"\",\"message\":null,\"done\":0,\"total\":0,"
                                "\"since_ms\":null,\"local_network_declined\":false}");
  EXPECT_EQ(list[1]["name"], "Second");
  const std::string w = waiting.to_hex();
  // The state and the time 30 come from the mark set above, not from the stored link.
  EXPECT_EQ(list[2].dump(), "{\"id\":\"" + w + "\",\"name\":\"Coffer " + w.substr(0, 8) +
                                "\",\"folder\":null,\"paused\":false,\"waiting\":true,\"saved_as\":{\"lines\":[],"
                                "\"more\":0,\"files\":0},\"left_out\":[],\"state\":\"waiting_sender\",\"message\":"
                                "null,\"done\":0,\"total\":0,\"since_ms\":30,\"local_network_declined\":false}");
}

TEST(ReceivedListCommand, LeftOutNamesAndSavedAsNotes) {
  Listed l;
  auto& f = l.f;
  auto& store = *f.state->store;
  const auto c = joined(f.data_dir / "x", 1, "X");
  ASSERT_TRUE(store.insert_joined_coffer(c));
  const std::vector<std::string> left = {"Photos/2024", "a.txt", "\u202Eb"};
  ASSERT_TRUE(store.set_left_out(c.coffer_id, left));
  // The first file lies under the left-out folder `Photos/2024`, which makes that entry `here`;
  // nothing was recorded for the other two. Only the second file was saved under another name.
  const std::vector<DownloadedFile> files = {{"Photos/2024/p.jpg", "Photos/2024/p.jpg", 1, 0, 0, {}},
                                             {"c:d.txt", "c_d.txt", 1, 0, 0, {}}};
  ASSERT_TRUE(store.record_downloaded_file(c.coffer_id, files));

  auto list = list_of(f);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["left_out"].dump(),
            "[{\"shown\":\"2024\",\"here\":true,\"inside\":\"Photos\"},{\"shown\":\"a.txt\",\"here\":false,"
            "\"inside\":null},{\"shown\":\"\\\\u{202e}b\",\"here\":false,\"inside\":null}]");
  // The photo kept its own path, so it adds neither a line nor a count.
  EXPECT_EQ(list[0]["saved_as"].dump(),
            "{\"lines\":[{\"path\":\"c:d.txt\",\"saved_as\":\"c_d.txt\",\"files\":1}],\"more\":0,\"files\":1}");

  // A receiver that began a round shows its own (empty) list, not the records.
  holder::receivers_of(*f.app).clear_saved_as(c.coffer_id);
  list = list_of(f);
  EXPECT_EQ(list[0]["saved_as"].dump(), "{\"lines\":[],\"more\":0,\"files\":0}");
}

TEST(ReceivedListCommand, ACofferBeingForgottenIsNotListed) {
  Listed l;
  auto& f = l.f;
  auto& store = *f.state->store;
  const auto c = joined(f.data_dir / "x", 1, "X");
  ASSERT_TRUE(store.insert_joined_coffer(c));
  ASSERT_TRUE(store.update_joined_coffer(c.coffer_id, {lumbrel_core::store::JoinedChange::Forget{}}));
  // The receiver still has a status for this coffer, yet no item may come of it: the store's rows
  // decide what is listed, and a status only fills them in.
  holder::mark_received_stopped(*f.app, c.coffer_id, "x");
  EXPECT_EQ(list_of(f).dump(), "[]");
}

}  // namespace
}  // namespace lumbrel_app::receiving::commands
