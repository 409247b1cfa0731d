// Serving with a relay set in the settings: the coffer's endpoint keeps a connection to the
// relay, its link names the relay first, and a reader that has only the relay's hint gets
// the coffer through it. The relay runs in-process on 127.0.0.1.
#include <gtest/gtest.h>

#include "app/relays/relays.hpp"
#include "app/serving/mod/fetch_test_util.hpp"
#include "app/serving/mod/serve_fixture_test_util.hpp"
#include "lumbrel-core/ticket/ticket.hpp"
#include "platform/net/addr.hpp"
#include "platform/runtime/time.hpp"
#include "relay/test_support.hpp"

namespace lumbrel_app::serving {
namespace {

namespace rt = platform::runtime;
namespace hint = lumbrel_core::ticket::address_hint;
using namespace std::chrono_literals;
using serving::testing::ServeFixture;
using serving::testing::write_file;

bool same_relay(const std::string& a, const std::string& b) {
  auto x = platform::net::RelayUrl::parse(a), y = platform::net::RelayUrl::parse(b);
  return x && y && *x == *y;
}

TEST(ServeCoffer, WithARelaySetTheLinkNamesItFirstAndAReaderReachesTheCofferThroughItAlone) {
  relay::testing::Relay relay;
  ServeFixture s;
  write_file(s.root() / "a.txt", 13);
  write_file(s.root() / "docs" / "big.bin", 300'000, 'b');
  const relays::RelayChoice choice{{relay.url()}, false};
  ASSERT_TRUE(relays::write_relay_choice(*s.f.state->store, choice));
  s.f.run([&]() -> asio::awaitable<void> {
    auto served = co_await s.serve(s.options());
    CO_ASSERT(served);
    // The link is made again once the relay answers, with the relay's URL first.
    std::optional<lumbrel_core::ticket::Ticket> ticket;
    const auto deadline = rt::Clock::now() + 60s;
    while (!ticket && rt::Clock::now() < deadline) {
      if (auto link = (*served)->link()) {
        auto parsed = lumbrel_core::ticket::parse_ticket(*link);
        CO_ASSERT(parsed);
        const auto* first = parsed->hints.empty() ? nullptr : std::get_if<hint::Relay>(&parsed->hints.front());
        if (first && same_relay(first->url, relay.url())) ticket = std::move(*parsed);
      }
      if (!ticket) co_await rt::sleep(20ms);
    }
    CO_ASSERT(ticket);
    EXPECT_GT(ticket->hints.size(), 1u) << "the direct addresses follow the relay";

    // Only the relay's hint: as a reader that cannot reach the sender directly.
    ticket->hints.resize(1);
    auto relayed = lumbrel_core::ticket::encode_ticket(*ticket);
    CO_ASSERT(relayed);
    std::uint64_t seq = 0;
    co_await serving::testing::fetch_everything(s.f.dir / "reader", *relayed, s.latest_manifest(), &seq,
                                                relays::receiving_settings(choice));
    EXPECT_GE(seq, 1u);
    EXPECT_GE(relay.server->stats().forwarded, 1u);
    co_await (*served)->stop();
  }());
}

}  // namespace
}  // namespace lumbrel_app::serving
