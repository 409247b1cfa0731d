// An owner that refuses to send one file's blob (code 1: "the owner refused
// to send this data"), over real QUIC on 127.0.0.1 through the real receive
// loop. The refusal is carried into the next round, which ends with it while
// the owner has nothing newer; when the owner has published a version that
// no longer holds the file, the next round supersedes the refusal and that
// version lands whole. With nothing newer the call ends with the refusal
// once its retries are spent.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>

#include "lumbrel-core/download/end_to_end/receiving.hpp"
#include "lumbrel-core/transport/quay/handler/serving_fixture.hpp"
#include "platform/fs/testing/temp_dir.hpp"
#include "platform/runtime/runtime.hpp"

namespace lumbrel_core::download::end_to_end::superseded_test {
namespace {

namespace fs = std::filesystem;
namespace ev = events::event;
using namespace std::chrono_literals;
using transport::quay::handler::testing::write_file;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The seqs of the versions listed, in order.
std::vector<std::uint64_t> listed_seqs(const Receiving& r) {
  std::vector<std::uint64_t> seqs;
  for (const auto& e : r.seen()) {
    if (const auto* l = std::get_if<ev::VersionListed>(&e)) seqs.push_back(l->seq);
  }
  return seqs;
}

struct RefusingOwner {
  platform::fs::testing::TempDir dir;
  Receiving r{dir.path(), dir.path() / "out"};
  owner_fx::OwnerOptions options;
  owner_fx::OwnerVersion first;

  RefusingOwner() {
    write_file(r.share() / "kept.txt", 20'000, 'k');
    write_file(r.share() / "refused.bin", 30'000, 'r');
    first = owner_fx::make_owner_version(r.coffer(), "Trip", 1);
    options.refused_paths = {"refused.bin"};
  }
};

TEST(RefusedBlob, TheRefusalIsCarriedThenSupersededByAVersionWithoutTheFile) {
  RefusingOwner o;
  auto& r = o.r;
  fs::remove(r.share() / "refused.bin");
  write_file(r.share() / "new.txt", 10'000, 'n');
  const auto second = owner_fx::make_owner_version(r.coffer(), "Trip", 2);

  std::optional<std::expected<CompletionSummary, DownloadError>> result;
  r.with_owner(o.options, [&](owner_fx::Owner& owner, ReceiveContext& context) -> asio::awaitable<void> {
    co_await owner_fx::serve_owner_version(owner, r.coffer(), o.first);
    // The third round (the second ended with the carried refusal) starts
    // only once the owner serves the second version: this worker waits, the
    // other one publishes.
    std::promise<void> published;
    auto was_published = published.get_future();
    std::optional<platform::runtime::JoinHandle<void>> publishing;
    std::size_t rounds = 0;
    r.on_event = [&](const events::DownloadEvent& e) {
      if (events::event_kind(e) != round_started || ++rounds != 3) return;
      publishing = platform::runtime::spawn([](owner_fx::Owner& serving, const owner_fx::OwnerCoffer& coffer,
                                               const owner_fx::OwnerVersion& version,
                                               std::promise<void>& done) -> asio::awaitable<void> {
        co_await owner_fx::serve_owner_version(serving, coffer, version);
        done.set_value();
      }(owner, r.coffer(), second, published));
      EXPECT_EQ(was_published.wait_for(60s), std::future_status::ready);
    };
    result.emplace(co_await r.receive(context));
    if (publishing) co_await publishing->join();
  });

  ASSERT_TRUE(result && *result) << (result ? (*result).error().message() : "no result");
  EXPECT_EQ((*result)->seq, 2u);
  EXPECT_EQ(r.count(round_started), 3u);
  // The second round ended with the carried refusal before listing.
  EXPECT_EQ(listed_seqs(r), (std::vector<std::uint64_t>{1, 2}));
  ASSERT_EQ(r.count(failure_superseded), 1u);
  const auto superseded = std::ranges::find_if(
      r.seen(), [](const events::DownloadEvent& e) { return events::event_kind(e) == failure_superseded; });
  EXPECT_EQ(std::get<ev::FailureSuperseded>(*superseded).seq, 2u);
  const auto next = std::next(superseded);
  ASSERT_NE(next, r.seen().end());
  EXPECT_EQ(events::event_kind(*next), version_listed);

  EXPECT_EQ(read_all(r.out() / "kept.txt"), std::string(20'000, 'k'));
  EXPECT_EQ(read_all(r.out() / "new.txt"), std::string(10'000, 'n'));
  EXPECT_FALSE(fs::exists(r.out() / "refused.bin"));
  const auto row = r.store()->get_joined_coffer(r.id()).value();
  ASSERT_TRUE(row && row->completed);
  EXPECT_EQ(row->completed->seq, 2u);
}

TEST(RefusedBlob, WithNothingNewerTheCallEndsWithTheRefusalAfterItsRetries) {
  RefusingOwner o;
  auto& r = o.r;
  std::optional<std::expected<CompletionSummary, DownloadError>> result;
  r.with_owner(o.options, [&](owner_fx::Owner& owner, ReceiveContext& context) -> asio::awaitable<void> {
    co_await owner_fx::serve_owner_version(owner, r.coffer(), o.first);
    result.emplace(co_await r.receive(context));
  });

  ASSERT_TRUE(result && !*result);
  const DownloadError& error = (*result).error();
  const auto* fetch = error.get_if<DownloadError::Fetch>();
  ASSERT_NE(fetch, nullptr) << error.message();
  EXPECT_TRUE(fetch->error.is<errors::FetchError::Refused>()) << error.message();
  EXPECT_EQ(fetch->error.message(), "the owner refused to send this data");
  // One round that listed and fetched, then one per retry, each ended by the
  // carried refusal.
  EXPECT_EQ(r.count(round_started), 1u + receive::most_refusal_retries);
  EXPECT_EQ(listed_seqs(r), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(r.count(failure_superseded), 0u);
  EXPECT_FALSE(fs::exists(r.out() / "refused.bin"));
  const auto row = r.store()->get_joined_coffer(r.id()).value();
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->completed);
}

}  // namespace
}  // namespace lumbrel_core::download::end_to_end::superseded_test
