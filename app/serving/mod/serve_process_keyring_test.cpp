// The real program serving a coffer of a real folder, over a real keyring
// (started by platform/secrets/testing/with_keyring.sh): a reader in this
// process fetches it; after a restart it is served again from its latest
// manifest file; a coffer whose share lock another program holds fails.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "app/serving/mod/fetch_test_util.hpp"
#include "app/testing/keyring.hpp"
#include "app/testing/process_harness.hpp"
#include "lumbrel-core/blob/format.hpp"
#include "lumbrel-core/blob/whole.hpp"
#include "lumbrel-core/locks/lock_files.hpp"
#include "lumbrel-core/manifest/format/format.hpp"
#include "lumbrel-core/share/latest/latest.hpp"
#include "lumbrel-core/store/sqlite/open.hpp"

namespace lumbrel_app::serving {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lumbrel_app::testing::Child;
using lumbrel_app::testing::Json;
using lumbrel_app::testing::ProgramHome;

using lumbrel_app::testing::have_keyring;
using lumbrel_app::testing::keyring_needed;

// The parent folders are made first, as the stream creates only the file: without them
// photos/big.jpg would silently not be written.
void write_file(const fs::path& path, std::size_t size, char fill) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(size, fill);
}

// The object check comes first, because looking up a key with a default works on objects only.
bool is_ready(const Json& j) { return j.is_object() && j.value("type", "") == "ready"; }

// The coffer's link once its serving is on.
std::optional<std::string> link_when_on(Child& c, const std::string& coffer_id) {
  // A value that is not an object means serving is not on yet, so the view is asked for every 50
  // ms for up to 30 s. A call that fails ends the wait at once.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto view = c.invoke("share_view", Json{{"cofferId", coffer_id}});
    if (!view || !(*view)["ok"].get<bool>()) return std::nullopt;
    if ((*view)["value"].is_object()) return (*view)["value"]["link"].get<std::string>();
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

// Reads the running program's own files: the encrypted manifest from its cache, the cipher from
// its state database, and the key from the link. Any step that fails throws from value() and so
// fails the test.
lumbrel_core::manifest::Manifest latest_manifest(const fs::path& data_dir, const std::string& coffer_hex,
                                                 const std::string& link) {
  const auto ticket = lumbrel_core::ticket::parse_ticket(link).value();
  std::ifstream in(data_dir / "cache" / coffer_hex / lumbrel_core::share::latest::latest_manifest_name, std::ios::binary);
  std::vector<std::uint8_t> blob{std::istreambuf_iterator<char>(in), {}};
  auto store = lumbrel_core::store::sqlite::open_state_database(data_dir).value();
  auto row = store->get_owned_coffer(ticket.coffer_id).value().value();
  auto cipher = lumbrel_core::blob::make_blob_cipher(*lumbrel_core::blob::cipher_id_from_byte(row.cipher), ticket.key);
  return lumbrel_core::manifest::decode_manifest(lumbrel_core::blob::decrypt_blob(*cipher, blob).value()).value();
}

// Runs the reader on a runtime of its own with two workers, which ends with this function, so
// nothing of the reader is left when the program is told to quit. The returned number is the seq
// that the fetch reports.
std::uint64_t fetch_from_this_process(const fs::path& folder, const std::string& link,
                                      const lumbrel_core::manifest::Manifest& manifest) {
  platform::runtime::RuntimeOptions o;
  o.worker_threads = 2;
  platform::runtime::Runtime runtime(o);
  std::uint64_t seq = 0;
  runtime.block_on(testing::fetch_everything(folder, link, manifest, &seq));
  return seq;
}

// The program may end before its answer to "quit" is written: only its exit counts.
void quit(Child& c) {
  // Sent without waiting for a reply, unlike invoke.
  c.send(Json{{"type", "invoke"}, {"id", 9999}, {"window", "main"}, {"cmd", "quit"}, {"args", Json::object()}});
  EXPECT_EQ(c.wait_exit(60s), 0);
}

// Starts the program three times over one home folder, so each start finds the state the one
// before left. The number given to stderr_of is that of the start, counted from 1.
TEST(ServingProcess, ServedToAReaderAgainAfterARestartAndRefusedWhileAnotherHoldsIt) {
  if (!have_keyring()) GTEST_SKIP() << keyring_needed;
  ProgramHome home;
  home.env()["LUMBREL_LOG"] = "info";
  const fs::path shared = home.home() / "Holiday";
  write_file(shared / "a.txt", 13, 'a');
  write_file(shared / "photos" / "big.jpg", 700'000, 'p');

  auto c = home.start();
  ASSERT_TRUE(c->wait_for(is_ready)) << home.stderr_of(1);
  auto sent = c->invoke("send", Json{{"name", "Holiday"}, {"paths", Json::array({shared.string()})}});
  ASSERT_TRUE(sent && (*sent)["ok"].get<bool>()) << (sent ? sent->dump() : home.stderr_of(1));
  const std::string id = (*sent)["value"].get<std::string>();
  auto link = link_when_on(*c, id);
  ASSERT_TRUE(link) << home.stderr_of(1);
  const auto manifest = latest_manifest(home.data_dir(), id, *link);
  // Only the two files count; the photos folder is no entry of its own.
  EXPECT_EQ(manifest.entries.size(), 2u);
  const std::uint64_t seq = fetch_from_this_process(home.home() / "reader", *link, manifest);
  EXPECT_GE(seq, 1u);
  quit(*c);

  // Again: the latest manifest file, no pass, the stored seq.
  auto again = home.start();
  ASSERT_TRUE(again->wait_for(is_ready)) << home.stderr_of(2);
  auto link_again = link_when_on(*again, id);
  ASSERT_TRUE(link_again) << home.stderr_of(2);
  // The folder did not change between the starts, so an equal seq shows that the restart published
  // no new version.
  EXPECT_EQ(lumbrel_core::ticket::parse_ticket(*link_again)->seq, seq);
  // Uses the first start's manifest, so the fetch also shows that the files it lists can still be
  // had after the restart.
  EXPECT_EQ(fetch_from_this_process(home.home() / "reader2", *link_again, manifest), seq);
  quit(*again);
  // Read after the program has exited, when its log is complete.
  EXPECT_NE(home.stderr_of(2).find("serving the latest version again"), std::string::npos) << home.stderr_of(2);

  // Another program holds the coffer: its sharing does not start.
  const auto coffer_id = lumbrel_core::ticket::parse_ticket(*link)->coffer_id;
  // This test process plays the other program. It can take the lock because the second start has
  // quit, and held keeps it until the test ends, so the third start meets it throughout.
  auto held = lumbrel_core::locks::try_lock_file(lumbrel_core::locks::share_lock_path(home.data_dir(), coffer_id));
  ASSERT_TRUE(held && held->has_value());
  auto refused = home.start();
  ASSERT_TRUE(refused->wait_for(is_ready)) << home.stderr_of(3);
  // The program reports ready even though this coffer is refused, so the refusal is awaited in its
  // log for up to 20 s. If it never comes, the loop just ends and the checks below fail with the
  // whole log.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (home.stderr_of(3).find("sharing did not start") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  const std::string log = home.stderr_of(3);
  EXPECT_NE(log.find("sharing did not start"), std::string::npos) << log;
  EXPECT_NE(log.find("is already being shared on this device"), std::string::npos) << log;
  auto view = refused->invoke("share_view", Json{{"cofferId", id}});
  ASSERT_TRUE(view);
  // A null value is also what link_when_on takes as not being served, so the refused coffer has no
  // link to show.
  EXPECT_TRUE((*view)["value"].is_null());
  quit(*refused);
}

}  // namespace
}  // namespace lumbrel_app::serving
