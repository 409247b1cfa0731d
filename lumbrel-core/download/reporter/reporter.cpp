/*
 * Sends the owner one sealed report on how far this receiver has come with a version, and loads
 * the key that such reports are signed with. send_one_report gathers the stored facts on a
 * blocking thread, seals them together with the caller's state, and sends the result under a time
 * limit. Each step runs only if the one before it succeeded, and its failure comes back as its own
 * alternative of ReportSendError. The counter is taken from the store first, so an attempt that
 * fails later has already used it.
 */
#include "lumbrel-core/download/reporter/reporter.hpp"

#include "lumbrel-core/blocking/blocking.hpp"
#include "lumbrel-core/report/sealed_report.hpp"
#include "lumbrel-core/transport/quay/report_protocol/exchange.hpp"
#include "lumbrel-core/transport/quay/report_protocol/report_protocol.hpp"
#include "platform/error/overloaded.hpp"

namespace lumbrel_core::download::reporter {

using platform::error::overloaded;
using B = platform::error::DebugBuilder;

std::string ReportSendError::message() const {
  return std::visit(overloaded{
                        [](const Store& v) { return v.error.message(); },
                        [](const Report& v) { return v.error.message(); },
                        [](const Send& v) { return v.error.message(); },
                        [](const TimedOut&) -> std::string { return "the report was not sent within 5 seconds"; },
                    },
                    v_);
}

// Unlike message(), this names the step that failed around the inner error's own text.
std::string ReportSendError::debug() const {
  return std::visit(overloaded{
                        [](const Store& v) { return B("Store").item(v.error.debug()).finish(); },
                        [](const Report& v) { return B("Report").item(v.error.debug()).finish(); },
                        [](const Send& v) { return B("Send").item(v.error.debug()).finish(); },
                        [](const TimedOut&) { return B("TimedOut").finish(); },
                    },
                    v_);
}

// Skips the wrapped error and returns that one's source, because message() already gives the
// wrapped error's text; a printed chain would otherwise show it twice.
const platform::error::Error* ReportSendError::source() const {
  return std::visit(overloaded{
                        [](const Store& v) { return v.error.source(); },
                        [](const Report& v) { return v.error.source(); },
                        [](const Send& v) { return v.error.source(); },
                        [](const TimedOut&) -> const platform::error::Error* { return nullptr; },
                    },
                    v_);
}

// Makes up to three store calls and returns the first error, leaving the rest undone. It blocks,
// so coroutines run it through run_blocking.
store::StoreResult<ReportFacts> report_facts(store::StateStore& store, const CofferId& coffer_id,
                                             std::uint64_t floor) {
  ReportFacts facts;
  auto counter = store.next_report_counter(coffer_id, floor);
  if (!counter) return std::unexpected(std::move(counter.error()));
  facts.counter = *counter;
  auto left_out = store.list_left_out(coffer_id);
  if (!left_out) return std::unexpected(std::move(left_out.error()));
  // True exactly when the list of left out files is empty.
  facts.everything = left_out->empty();
  auto name = store.get_receiver_name();
  if (!name) return std::unexpected(std::move(name.error()));
  facts.name = std::move(*name);
  return facts;
}

namespace {

// Owns its inputs: the send is a task of its own that may outlive the wait.
asio::awaitable<std::expected<void, errors::FetchError>> send_sealed(platform::net::Endpoint endpoint,
                                                                    ticket::Ticket ticket,
                                                                    std::vector<std::uint8_t> sealed) {
  // The ticket may be passed on from this frame, which lives until the awaited send has ended; the
  // endpoint and the sealed bytes are handed over.
  co_return co_await transport::quay::report_protocol::send_reader_report(std::move(endpoint), ticket,
                                                                          std::move(sealed));
}

}  // namespace

// The context is held by reference across the waits, so it must live until this coroutine has
// ended; store and endpoint are the call's own.
asio::awaitable<std::expected<void, ReportSendError>> send_one_report(std::uint64_t seq, store::ReportState state,
                                                                      const ReporterContext& context,
                                                                      std::shared_ptr<store::StateStore> store,
                                                                      platform::net::Endpoint endpoint,
                                                                      std::chrono::nanoseconds limit) {
  // The clock's milliseconds serve as the floor for the report counter.
  const std::uint64_t floor = context.clock->now_ms();
  // Holds its own share of the store and copies of the id and floor, so the blocking thread refers
  // to nothing in this frame.
  auto gather = [store = std::move(store), id = context.ticket.coffer_id, floor] {
    return report_facts(*store, id, floor);
  };
  auto facts = co_await blocking::run_blocking(std::move(gather));
  if (!facts) co_return std::unexpected(ReportSendError::Store{std::move(facts.error())});

  store::ReaderReport report;
  report.name = std::move(facts->name);
  report.counter = facts->counter;
  report.seq = seq;
  report.state = std::move(state);
  report.everything = facts->everything;
  report.kind = context.kind;
  auto sealed =
      report::seal_reader_report(report, context.reader_key, context.ticket.coffer_id, context.ticket.key);
  if (!sealed) co_return std::unexpected(ReportSendError::Report{std::move(sealed.error())});

  // The limit covers the sending alone, not the gathering or the sealing.
  auto sent = co_await transport::quay::report_protocol::within(
      limit, send_sealed(std::move(endpoint), context.ticket, std::move(*sealed)));
  // The outer result is empty when time ran out, the inner one is the send's own, so this check
  // must come first. After a timeout the send may still be running, so TimedOut doesn't prove that
  // the owner got no report.
  if (!sent) co_return std::unexpected(ReportSendError::TimedOut{});
  if (!*sent) co_return std::unexpected(ReportSendError::Send{std::move(sent->error())});
  co_return std::expected<void, ReportSendError>{};
}

// Three outcomes: an error when the key store itself fails, an empty optional when there is no
// usable key, otherwise the signing key built from the stored seed.
std::expected<std::optional<platform::crypto::Ed25519SigningKey>, errors::KeyStoreError> load_reader_key(
    const keys::KeyStore& keys, const CofferId& coffer_id) {
  auto stored = keys.get(keys::SecretName::reader_key(coffer_id));
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!stored->has_value()) return std::optional<platform::crypto::Ed25519SigningKey>{};
  auto seed = platform::crypto::SecretKey32::from_slice((*stored)->bytes());
  // Stored bytes that don't form a 32-byte seed count as no key, not as an error; a caller can't
  // tell the two apart.
  if (!seed) return std::optional<platform::crypto::Ed25519SigningKey>{};
  return std::optional(platform::crypto::Ed25519SigningKey::from_seed(*seed));
}

}  // namespace lumbrel_core::download::reporter
