// For the serving tests: a reader that fetches a served coffer's record
// and every file's blob with the landed fetcher.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "lumbrel-core/manifest/types/manifest_types.hpp"
#include "lumbrel-core/testing/owner/reader.hpp"
#include "lumbrel-core/ticket/ticket.hpp"
#include "lumbrel-core/transport/quay/fetcher/fetcher.hpp"
#include "platform/runtime/time.hpp"
#include "quay-blobs/get/testing/link.hpp"

namespace lumbrel_app::serving::testing {

namespace fetcher = lumbrel_core::transport::quay::fetcher;

inline fetcher::FetchPace go_on(std::uint64_t) { return fetcher::Continue{}; }

// Fetches the record and every file's blob; a blob the keeper has not made
// ready yet is asked again. The reader uses no relay unless `settings` say so.
inline asio::awaitable<void> fetch_everything(
    const std::filesystem::path& folder, const std::string& link, const lumbrel_core::manifest::Manifest& manifest,
    std::uint64_t* seq,
    lumbrel_core::download::EndpointSettings settings = lumbrel_core::testing::owner::reader_settings()) {
  namespace rt = platform::runtime;
  using namespace std::chrono_literals;
  auto ticket = lumbrel_core::ticket::parse_ticket(link);
  CO_ASSERT(ticket);
  auto opened = co_await fetcher::open_fetcher(folder, std::move(settings));
  CO_ASSERT(opened);
  auto connected = co_await fetcher::fetcher_connect(*opened, *ticket);
  CO_ASSERT(connected);
  // A pass that ends meanwhile serves a newer version, and the owner refuses
  // the older manifest: the record is read again, as a receiver does.
  std::string manifest_problem;
  const auto manifest_deadline = rt::Clock::now() + 20s;
  do {
    auto record = co_await fetcher::fetch_record(*connected, ticket->coffer_id);
    CO_ASSERT(record);
    auto verified = record->verify({ticket->seq, ticket->manifest_hash});
    CO_ASSERT(verified);
    *seq = verified->record.seq;
    auto got_manifest = co_await fetcher::fetch_blobs(
        *connected, fetcher::Hash(verified->record.manifest_hash), fetcher::BlobSize::at_most(64u << 20), go_on);
    manifest_problem = got_manifest ? "" : got_manifest.error().message();
    if (!manifest_problem.empty()) co_await rt::sleep(20ms);
  } while (!manifest_problem.empty() && rt::Clock::now() < manifest_deadline);
  EXPECT_EQ(manifest_problem, "");
  for (const auto& entry : manifest.entries) {
    bool got = false;
    const auto deadline = rt::Clock::now() + 20s;
    while (!got && rt::Clock::now() < deadline) {
      auto fetched = co_await fetcher::fetch_blobs(*connected, fetcher::Hash(entry.hash),
                                                   fetcher::BlobSize::at_most(64u << 20), go_on);
      got = fetched.has_value();
      if (!got) co_await rt::sleep(20ms);
    }
    EXPECT_TRUE(got) << entry.path;
  }
  fetcher::close_owner_connection(*connected);
  (void)co_await fetcher::fetcher_close(std::move(*opened), false);
}

}  // namespace lumbrel_app::serving::testing
