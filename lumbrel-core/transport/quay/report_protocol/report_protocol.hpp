// The report protocol "lumbrel/report/1": a receiver hands one sealed
// report to the coffer's owner on a connection of its own.
//
// Request: the 32-byte coffer id, then the sealed report (1 to 480 bytes),
// then the end of the stream. Answer: no bytes; the owner finishes its side
// when it queued the report, or resets it with 1 (refused: not this coffer,
// no report, queue full) or 2 (unreadable: over 512 bytes or a failed read).
//
// The owner never opens a report: its keeper does. It holds at most 32
// waiting reports per coffer and refuses the rest at once, so a flood costs
// bounded memory. A requester that sends nothing is closed with "done" after
// 10 seconds; so is one that does not close after the answer.
//
// Thread-safe: any number of exchanges run at once on one server.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "lumbrel-core/base/coffer_id.hpp"
#include "lumbrel-core/errors/fetch_error.hpp"
#include "lumbrel-core/ticket/ticket.hpp"
#include "lumbrel-core/transport/quay/report_protocol/exchange.hpp"
#include "lumbrel-core/transport/quay/report_protocol/peers_that_read.hpp"
#include "platform/net/endpoint.hpp"
#include "platform/net/router.hpp"
#include "platform/runtime/mpsc.hpp"

namespace lumbrel_core::transport::quay::report_protocol {

inline constexpr std::string_view report_alpn = "lumbrel/report/1";
inline constexpr std::string_view log_target = "lumbrel_core::transport::quay::report_protocol";
inline constexpr std::size_t max_sealed_report = 480;
inline constexpr std::size_t max_report_request = 32 + max_sealed_report;
inline constexpr std::size_t report_queue_capacity = 32;

enum class ReportRefusal : std::uint64_t { Refused = 1, Unreadable = 2 };

using SealedReport = std::vector<std::uint8_t>;

// A sealed report as the server took it, with who handed it in.
struct ArrivedReport {
  PeerId peer{};      // the node id of the reporting connection's peer
  std::string from;   // its address as `address_key` gives it
  SealedReport sealed;
};

using ReportSender = platform::runtime::mpsc::Sender<ArrivedReport>;
using ReportReceiver = platform::runtime::mpsc::Receiver<ArrivedReport>;

// Where a connection comes from, as a budget per sender counts it: an IPv4
// address ("192.0.2.7"); the /64 an IPv6 address belongs to
// ("2001:db8:1:2::/64"), since one host may hold all of it; the relay's URL
// for a relayed path; "" when no path is known.
std::string address_key(const platform::net::Connection& connection);
std::string address_key(const platform::net::TransportAddr& remote);

// The queue of 32 sealed reports between the server and the keeper.
std::pair<ReportSender, ReportReceiver> report_queue();

class ReportServer final : public platform::net::AlpnProtocol {
 public:
  ReportServer(CofferId coffer_id, ReportSender reports)
      : coffer_id_(coffer_id), reports_(std::move(reports)) {}
  // "ReportServer { coffer_id: .., reports: .. }"
  std::string debug() const override;
  asio::awaitable<std::expected<void, platform::net::AcceptError>> accept(platform::net::Connection connection) override;

  const CofferId& coffer_id() const { return coffer_id_; }
  ReportSender& reports() const { return reports_; }

 private:
  CofferId coffer_id_;
  mutable ReportSender reports_;  // a sender is safe for many senders at once
};

asio::awaitable<std::expected<void, platform::net::AcceptError>> report_server_accept(
    const ReportServer& server, platform::net::Connection connection);

// Success: the owner queued the report (not that it opened or kept it).
// Gives up after 30 seconds of an owner that answers nothing.
asio::awaitable<std::expected<void, errors::FetchError>> send_reader_report(platform::net::Endpoint endpoint,
                                                                           const ticket::Ticket& ticket,
                                                                           std::vector<std::uint8_t> report);

// The words of the requester's failures, shared with the record protocol.
errors::FetchError interrupted_by(const platform::error::Error& e);
errors::FetchError owner_silent();

}  // namespace lumbrel_core::transport::quay::report_protocol
