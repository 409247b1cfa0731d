// Reports to a coffer's owner: what this receiver has (how far it is, up to
// date, waiting, paused or gone), whether it takes everything, and under
// which name. Each report is signed with the receiver's reader key, sealed
// for the owner with a key only holders of the link know, and numbered with
// a counter that never repeats and follows the wall clock after a pause.
//
// A report is never retried here: the caller decides when the next one goes.
// Every attempt uses up one counter value, also one that fails later.
//
// `send_one_report` runs in the caller's task (its store step on the blocking
// pool); `report_facts` and `load_reader_key` block.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "lumbrel-core/disk/clock.hpp"
#include "lumbrel-core/errors/fetch_error.hpp"
#include "lumbrel-core/errors/store_error.hpp"
#include "lumbrel-core/keys/key_store.hpp"
#include "lumbrel-core/report/report_error.hpp"
#include "lumbrel-core/store/state_store.hpp"
#include "lumbrel-core/ticket/ticket.hpp"
#include "platform/crypto/ed25519.hpp"
#include "platform/error/variant_error.hpp"
#include "platform/net/endpoint.hpp"

namespace lumbrel_core::download::reporter {

inline constexpr std::string_view log_target = "lumbrel_core::download::reporter";
inline constexpr std::chrono::seconds report_send_limit{5};

// What one received coffer lends to each report. The ticket gives the coffer
// id, the coffer key and the owner's address.
struct ReporterContext {
  ticket::Ticket ticket;
  platform::crypto::Ed25519SigningKey reader_key;
  std::shared_ptr<const disk::Clock> clock;
  store::ComputerKind kind = store::ComputerKind::Linux;
};

namespace report_send_error {
struct Store { errors::StoreError error; };
struct Report { report::ReportError error; };
struct Send { errors::FetchError error; };
struct TimedOut {};
}  // namespace report_send_error

class ReportSendError final
    : public platform::error::VariantError<report_send_error::Store, report_send_error::Report,
                                           report_send_error::Send, report_send_error::TimedOut> {
 public:
  using Store = report_send_error::Store;
  using Report = report_send_error::Report;
  using Send = report_send_error::Send;
  using TimedOut = report_send_error::TimedOut;
  using VariantError::VariantError;

  std::string message() const override;
  std::string debug() const override;
  const platform::error::Error* source() const override;
};

struct ReportFacts {
  std::uint64_t counter = 0;
  bool everything = true;  // nothing is left out
  std::optional<std::string> name;
};

// The next counter (at least `floor`), whether anything is left out, and the
// receiver's name, each its own transaction.
store::StoreResult<ReportFacts> report_facts(store::StateStore& store, const CofferId& coffer_id,
                                             std::uint64_t floor);

// Sends one report about `seq` in `state` from `endpoint` (the fetcher's),
// giving the send `limit` (5 seconds).
asio::awaitable<std::expected<void, ReportSendError>> send_one_report(
    std::uint64_t seq, store::ReportState state, const ReporterContext& context,
    std::shared_ptr<store::StateStore> store, platform::net::Endpoint endpoint,
    std::chrono::nanoseconds limit = report_send_limit);

// The coffer's reader key, or none when its entry is missing or not 32
// bytes long.
std::expected<std::optional<platform::crypto::Ed25519SigningKey>, errors::KeyStoreError> load_reader_key(
    const keys::KeyStore& keys, const CofferId& coffer_id);

}  // namespace lumbrel_core::download::reporter
