/*
 * Exercises reader reports from the sealed message to the window's answer. Reports are sealed with
 * real keys and run through the keeper into the fixture's store, then read and hidden through the
 * command table as the window would do it. The tests compare the JSON answers and count the events
 * on the fake shell, since a kept report and a successful removal both announce themselves.
 */
#include "app/serving/readers/readers.hpp"

#include <gtest/gtest.h>

#include <future>

#include "app/testing/fakes.hpp"
#include "lumbrel-core/report/sealed_report.hpp"
#include "platform/crypto/ed25519.hpp"
#include "platform/crypto/random.hpp"

namespace lumbrel_app::serving {
namespace {

using lumbrel_core::store::ReaderReport;
using lumbrel_core::store::ReportState;
using testing::AppFixture;

// Holds one owned coffer and one reader. The AppFixture base is constructed before the members,
// which is why add_owned can be called in a member initializer.
struct ReadersTest : ::testing::Test, AppFixture {
  commands::CommandTable table;
  CofferId id = add_owned("Holiday").coffer_id;
  // Sealing a report and running the keeper must use this same key, or the keeper could not open
  // what it is given.
  platform::crypto::SecretKey32 coffer_key = platform::crypto::random_secret<32>();
  platform::crypto::Ed25519SigningKey reader_key = platform::crypto::Ed25519SigningKey::generate();

  ReadersTest() { add_readers_commands(table); }

  // Dispatches a command and blocks until it answers, so a command that never resolves or rejects
  // would hang the test. The promise is shared because the answer callback keeps its own hold on
  // it.
  std::pair<bool, Json> call(const std::string& name, Json args) {
    auto answer = std::make_shared<std::promise<std::pair<bool, Json>>>();
    auto got = answer->get_future();
    platform::shell::Invocation inv(*app, "main", name, std::move(args),
                                    [answer](bool ok, Json value) { answer->set_value({ok, std::move(value)}); });
    EXPECT_TRUE(table.dispatch(inv));
    return got.get();
  }
  // Runs the keeper over these reports of the test reader until the queue closes.
  void deliver(std::vector<ReaderReport> reports) {
    using lumbrel_core::transport::quay::report_protocol::ArrivedReport;
    // The reports are queued before the keeper runs, so nothing drains the channel meanwhile: more
    // than 32 reports would make try_send fail.
    auto [tx, rx] = platform::runtime::mpsc::channel<ArrivedReport>(32);
    for (const auto& r : reports) {
      ASSERT_TRUE(tx.try_send(
          ArrivedReport{{}, "192.0.2.1", lumbrel_core::report::seal_reader_report(r, reader_key, id, coffer_key).value()}));
    }
    { auto closing = std::move(tx); }
    // The sender has been destroyed by now, which closes the queue. With it still alive the keeper
    // would go on waiting and run would not return.
    run(keep_reader_reports(*app, std::move(rx), state->store, id, coffer_key, nullptr));
  }
  // Only the counter and the state vary between reports; the sequence number, kind and name are
  // fixed, and the tests below expect that kind and name in the row.
  static ReaderReport report(std::uint64_t counter, ReportState state) {
    ReaderReport r;
    r.counter = counter;
    r.seq = 1;
    r.state = state;
    r.kind = lumbrel_core::store::ComputerKind::Windows;
    r.name = "Ann";
    return r;
  }
};

TEST_F(ReadersTest, AKeptReportIsAnnouncedAndListed) {
  // Both reports have counter 1 and differ in percent, so the 40 checked at the end proves that
  // the first was kept and the 50 dropped.
  deliver({report(1, {ReportState::Downloading{40}}), report(1, {ReportState::Downloading{50}})});
  ASSERT_EQ(shell->count("readers-changed"), 1u);  // the repeated counter is not kept
  const auto event = shell->events().back();
  EXPECT_EQ(event.payload.dump(), Json({{"coffer_id", id.to_hex()}}).dump());

  auto [ok, rows] = call("readers", {{"cofferId", id.to_hex()}});
  ASSERT_TRUE(ok) << rows.dump();
  ASSERT_EQ(rows.size(), 1u);
  // Collecting the keys into a vector checks their order as well as their names.
  std::vector<std::string> keys;
  for (const auto& [k, v] : rows[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"reader", "kind", "name", "has", "everything", "percent", "reason",
                                            "first_ms", "received_ms"}));
  // A reader is identified by its public key; CofferId serves here just to write those bytes as
  // hex.
  EXPECT_EQ(rows[0]["reader"], lumbrel_core::CofferId(reader_key.public_key()).to_hex());
  EXPECT_EQ(rows[0]["kind"], "windows");
  EXPECT_EQ(rows[0]["name"], "Ann");
  EXPECT_EQ(rows[0]["has"], "downloading");
  EXPECT_EQ(rows[0]["percent"], 40);
  EXPECT_TRUE(rows[0]["reason"].is_null());
}

TEST_F(ReadersTest, RemovingReadersHidesThemAndTellsTheWindow) {
  deliver({report(1, {ReportState::Paused{}})});
  const auto before = shell->count("readers-changed");
  const std::string reader_hex = lumbrel_core::CofferId(reader_key.public_key()).to_hex();
  // The first text is one digit short, the second has the right length but starts with a character
  // that is not hex.
  for (const std::string& bad : {reader_hex.substr(1), "z" + reader_hex.substr(1)}) {
    EXPECT_EQ(call("remove_readers", {{"cofferId", id.to_hex()}, {"reader", bad}}),
              std::make_pair(false, Json("That line is not there any more.")));
  }
  // A refused removal must not announce a change.
  EXPECT_EQ(shell->count("readers-changed"), before);

  std::string upper = reader_hex;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(call("remove_readers", {{"cofferId", id.to_hex()}, {"reader", upper}}), std::make_pair(true, Json(nullptr)));
  EXPECT_EQ(shell->count("readers-changed"), before + 1);
  EXPECT_TRUE(call("readers", {{"cofferId", id.to_hex()}}).second.empty());

  // Back with its next report; all hidden again with null.
  deliver({report(2, {ReportState::Paused{}})});
  // Hiding does not block a reader for good: counter 2 follows the hidden report's 1, so the row
  // returns.
  EXPECT_EQ(call("readers", {{"cofferId", id.to_hex()}}).second.size(), 1u);
  EXPECT_EQ(call("remove_readers", {{"cofferId", id.to_hex()}, {"reader", nullptr}}), std::make_pair(true, Json(nullptr)));
  EXPECT_TRUE(call("readers", {{"cofferId", id.to_hex()}}).second.empty());

  // A coffer without reports: still null and an event.
  const auto other = testing::fresh_coffer_id();
  const auto events = shell->count("readers-changed");
  // Here the reader key is left out instead of being null; both forms mean the whole list.
  EXPECT_EQ(call("remove_readers", {{"cofferId", other.to_hex()}}), std::make_pair(true, Json(nullptr)));
  EXPECT_EQ(shell->count("readers-changed"), events + 1);
}

TEST_F(ReadersTest, ACofferIdThatIsNotOneIsRefusedFirst) {
  for (const char* command : {"readers", "remove_readers"}) {
    // The reader "zz" is bad as well, so the answer shows that the coffer id is judged first. The
    // command "readers" does not look at that extra argument.
    EXPECT_EQ(call(command, {{"cofferId", "abc"}, {"reader", "zz"}}), std::make_pair(false, Json("not a coffer id")))
        << command;
  }
}

}  // namespace
}  // namespace lumbrel_app::serving
