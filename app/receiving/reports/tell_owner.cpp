/*
 * Sends one report of a pause or a forget over an endpoint made for that call. Keys, link and row
 * are read first on the blocking pool, and if any of these reads fails, or there is no reader key,
 * the call ends before an endpoint exists. Otherwise it binds, sends within tell_limit and closes
 * the endpoint whether or not the send went through. Callers get no result: a failed send leaves
 * only a debug line.
 */
#include "app/receiving/reports/tell_owner.hpp"

#include <optional>

#include "app/keys/keys.hpp"
#include "app/receiving/link/received_link.hpp"
#include "app/relays/relays.hpp"
#include "app/state/app_state.hpp"
#include "lumbrel-core/download/reporter/reporter.hpp"
#include "lumbrel-core/transport/quay/report_protocol/exchange.hpp"
#include "platform/crypto/random.hpp"
#include "platform/log/log.hpp"
#include "platform/net/endpoint.hpp"

namespace lumbrel_app::receiving::reports {

namespace {

namespace reporter = lumbrel_core::download::reporter;
using lumbrel_core::store::ReportState;

// What the blocking reads hand back to the coroutine; completed_seq is the value the report
// carries.
struct SetUp {
  reporter::ReporterContext context;
  std::uint64_t completed_seq = 0;
};

// None when anything is missing or fails: then nothing is sent.
std::optional<SetUp> set_up(lumbrel_core::store::StateStore& store, const lumbrel_core::base::CofferId& coffer_id) {
  auto keys = keys::open_device_secrets(store);
  if (!keys) return std::nullopt;
  // The outer check is for a failed read, the inner one for a coffer that has no reader key.
  auto reader_key = reporter::load_reader_key(**keys, coffer_id);
  if (!reader_key || !*reader_key) return std::nullopt;
  auto ticket = link::load_received_link(**keys, coffer_id);
  if (!ticket) return std::nullopt;
  auto row = store.get_joined_coffer(coffer_id);
  if (!row) return std::nullopt;
  std::uint64_t seq = 0;
  // A coffer without a row, or with no completed version yet, is still reported, with 0.
  if (*row && (*row)->completed) seq = (*row)->completed->seq;
  return SetUp{reporter::ReporterContext{std::move(*ticket), std::move(**reader_key),
                                         std::make_shared<lumbrel_core::disk::SystemClock>(),
                                         lumbrel_core::store::ComputerKind::Linux},
               seq};
}

}  // namespace

asio::awaitable<void> tell_owner_pause_or_forget(platform::shell::AppHandle app,
                                                 lumbrel_core::base::CofferId coffer_id, Told state) {
  auto& st = app.state<state::AppState>();
  // Captures the store's shared pointer and the id by value, so the work owns what it uses on the
  // other thread.
  auto work = [store = st.store, coffer_id] { return set_up(*store, coffer_id); };
  auto ready = co_await state::blocking(std::move(work));
  if (!ready || !*ready) co_return;

  // A fresh random seed for each call gives this endpoint a key of its own, apart from the reader
  // key in the context.
  const auto seed = platform::crypto::random_secret<32>();
  platform::net::EndpointOptions options(platform::net::SecretKey::from_seed(seed.bytes()));
  const auto relay_choice = co_await relays::relay_choice(st);
  options.relay_mode = relays::relay_mode_of(relay_choice);
  auto endpoint = platform::net::Endpoint::bind(co_await asio::this_coro::executor, std::move(options));
  if (!endpoint) co_return;

  const ReportState report_state =
      state == Told::paused ? ReportState{ReportState::Paused{}} : ReportState{ReportState::Forgotten{}};
  auto sent = co_await lumbrel_core::transport::quay::report_protocol::within(
      tell_limit, reporter::send_one_report((*ready)->completed_seq, report_state, (*ready)->context, st.store,
                                            *endpoint, tell_limit));
  // Running out of time and a send that did not go through both end here, in the same line.
  if (!sent || !*sent) LOG_DEBUG(log_target, "the owner was not told of a pause or a forget", {});
  endpoint->close();
  co_await endpoint->closed();
}

}  // namespace lumbrel_app::receiving::reports
