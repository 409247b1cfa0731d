// For the end-to-end receiving tests: the owner fixture serving a real
// folder over QUIC on 127.0.0.1, and the real receive loop with a fetcher
// and a state database of its own, receiving into a folder the test names.
// Every event the loop sends is kept in order. And a run of a test's body
// on a small disk of its own.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <vector>

#include "lumbrel-core/disk/testing/fakes.hpp"
#include "lumbrel-core/download/files/marks.hpp"
#include "lumbrel-core/download/receive/receive.hpp"
#include "lumbrel-core/store/sqlite/open.hpp"
#include "lumbrel-core/testing/owner/owner.hpp"
#include "lumbrel-core/testing/owner/reader.hpp"
#include "lumbrel-core/testing/tmpfs/tmpfs.hpp"
#include "platform/fs/testing/temp_dir.hpp"

namespace lumbrel_core::download::end_to_end {

namespace owner_fx = lumbrel_core::testing::owner;
using receive::CompletionSummary;
using receive::DownloadError;
using receive::ReceiveContext;

class Receiving {
 public:
  // The share, the owner's cache, the database and the fetcher's folder go
  // in `dir`; the coffer is received into `out`, made and marked as the app
  // does when it adds a coffer.
  Receiving(std::filesystem::path dir, std::filesystem::path out)
      : dir_(std::move(dir)),
        out_(std::move(out)),
        coffer_(owner_fx::new_owner_coffer(share(), dir_ / "cache")) {
    std::filesystem::create_directories(share());
    std::filesystem::create_directories(out_);
    store_ = store::sqlite::open_state_database(dir_ / "data").value();
    if (!files::write_received_mark(out_, id())) throw std::runtime_error("marking the received folder");
  }

  std::filesystem::path share() const { return dir_ / "share"; }
  const std::filesystem::path& data() const { return data_; }
  const std::filesystem::path& out() const { return out_; }
  const owner_fx::OwnerCoffer& coffer() const { return coffer_; }
  const std::shared_ptr<store::StateStore>& store() const { return store_; }
  CofferId id() const { return CofferId(coffer_.signing_key->public_key()); }

  // What the loop sent, in order, and how many of one kind.
  const std::vector<events::DownloadEvent>& seen() const { return seen_; }
  std::size_t count(std::size_t kind) const {
    return static_cast<std::size_t>(
        std::ranges::count_if(seen_, [kind](const events::DownloadEvent& e) { return events::event_kind(e) == kind; }));
  }
  // Called with each event as it comes (on the loop's worker).
  std::function<void(const events::DownloadEvent&)> on_event;
  // The room the loop claims in; none when empty.
  std::shared_ptr<space::DownloadRoom> room;
  // The fetcher's folder (its batches); in `dir` unless set.
  std::filesystem::path reader_folder;

  // Starts the owner and runs `body` on a runtime of two workers with a
  // receive context for the owner's coffer.
  void with_owner(owner_fx::OwnerOptions options,
                  const std::function<asio::awaitable<void>(owner_fx::Owner&, ReceiveContext&)>& body) {
    platform::runtime::Runtime rt(owner_fx::two_workers());
    rt.block_on([&]() -> asio::awaitable<void> {
      auto owner = owner_fx::start_owner(coffer_, owner_fx::loopback_quic_endpoint(rt), std::move(options));
      std::filesystem::path reader = reader_folder.empty() ? dir_ / "reader" : reader_folder;
      auto fetcher = co_await transport::quay::fetcher::open_fetcher(std::move(reader), owner_fx::reader_settings());
      if (!fetcher) throw std::runtime_error("opening the fetcher: " + fetcher.error().message());
      ReceiveContext context{*fetcher,
                             store_,
                             std::make_shared<disk::testing::FakeClock>(),
                             owner_fx::owner_ticket(coffer_, owner.endpoint),
                             out_,
                             std::nullopt,
                             room,
                             store::CofferKind::App,
                             {std::chrono::milliseconds(1), std::chrono::milliseconds(1),
                              std::chrono::milliseconds(1), std::chrono::milliseconds(1)}};
      co_await body(owner, context);
      (void)co_await transport::quay::fetcher::fetcher_close(std::move(context.fetcher), false);
      co_await transport::quay::publisher::publisher_stop(owner.publisher);
    }());
  }

  asio::awaitable<std::expected<CompletionSummary, DownloadError>> receive(ReceiveContext& context) {
    seen_.clear();
    co_return co_await receive::receive_and_follow(context, stop_, callback_);
  }

 private:
  std::filesystem::path dir_;
  std::filesystem::path data_ = dir_ / "data";
  std::filesystem::path out_;
  owner_fx::OwnerCoffer coffer_;
  std::shared_ptr<store::StateStore> store_;
  events::StopSignal stop_;
  std::vector<events::DownloadEvent> seen_;
  events::NoticeCallback callback_ = [this](events::ReceiverNotice n) {
    if (const auto* e = std::get_if<events::DownloadEvent>(&n)) {
      seen_.push_back(*e);
      if (on_event) on_event(*e);
    }
    return false;
  };
};

// Kinds of `events::DownloadEvent`.
inline constexpr std::size_t round_started = 0, failure_superseded = 6, version_listed = 7, bytes_to_fetch = 8,
                             large_file_started = 16, large_file_progress = 17, file_landed = 18,
                             file_placed = 19;

// Runs `body(dir, disk)` in a child process where `disk` is a tmpfs of
// `bytes` of its own and `dir` a folder on the usual disk; the child's
// answer is 0 when all went well, else it wrote what failed to
// `dir / "findings"`, which the failure shows. Skips the test where no
// such tmpfs can be mounted.
inline void expect_well_on_small_tmpfs(
    std::uint64_t bytes, const std::function<int(const std::filesystem::path&, const std::filesystem::path&)>& body) {
  platform::fs::testing::TempDir dir;
  const auto code = lumbrel_core::testing::tmpfs::run_on_small_tmpfs(
      bytes, [&](const std::filesystem::path& disk) { return body(dir.path(), disk); });
  if (!code) GTEST_SKIP() << "a tmpfs in a private mount namespace cannot be mounted here";
  std::ifstream in(dir.path() / "findings");
  std::stringstream findings;
  findings << in.rdbuf();
  EXPECT_EQ(*code, 0) << findings.str();
}

}  // namespace lumbrel_core::download::end_to_end
