/*
 * Carries one sealed report over one two-way stream, from both ends. The requester connects,
 * writes the coffer id and the report, finishes its side and reads until the owner finishes or
 * resets. The owner accepts the stream and reads the request under one shared deadline, checks the
 * id, and puts the report with its sender's address key in a bounded queue before it answers. The
 * requester then closes the connection, and the owner waits a limited time for that close before
 * its exchange ends.
 */
#include "lumbrel-core/transport/quay/report_protocol/report_protocol.hpp"

#include <algorithm>

#include "lumbrel-core/transport/quay/owner_addr/owner_addr.hpp"
#include "platform/log/log.hpp"

namespace lumbrel_core::transport::quay::report_protocol {

using errors::FetchError;
using platform::net::AcceptError;
using platform::net::Connection;
using platform::runtime::Clock;

namespace {

void refuse(platform::net::SendStream& tx, ReportRefusal code) { (void)tx.reset(static_cast<std::uint64_t>(code)); }

// Gives a value because `within` wraps the step's result in an optional, which cannot hold void.
asio::awaitable<bool> tell_closed(Connection connection) {
  (void)co_await connection.closed();
  co_return true;
}

using Stream = std::pair<platform::net::SendStream, platform::net::RecvStream>;
using Accepted = std::expected<Stream, platform::net::ConnectionError>;

asio::awaitable<Accepted> accept_stream(Connection connection) { co_return co_await connection.accept_bi(); }

asio::awaitable<std::expected<platform::net::Bytes, platform::net::ReadToEndError>> read_request(
    std::shared_ptr<platform::net::RecvStream> rx, std::size_t limit) {
  co_return co_await rx->read_to_end(limit);
}

// Never negative: a step begun past the deadline gets a limit of zero. If the stream took 4
// seconds to arrive, the read has 6 of the 10 left.
std::chrono::nanoseconds left(Clock::time_point until) {
  return std::max<std::chrono::nanoseconds>(until - Clock::now(), std::chrono::nanoseconds(0));
}

// The text spells out the limit, so it must change together with `owner_wait`.
AcceptError silent_requester() {
  return AcceptError::from(platform::error::IoError(platform::error::IoErrorKind::TimedOut,
                                                     "the requester sent no request within 10 seconds"));
}

asio::awaitable<std::expected<void, FetchError>> report_exchange(Connection connection,
                                                                std::vector<std::uint8_t> request) {
  auto bi = co_await connection.open_bi();
  if (!bi) co_return std::unexpected(interrupted_by(bi.error()));
  auto& [tx, rx] = *bi;
  auto written = co_await tx.write_all(std::span<const std::uint8_t>(request));
  if (!written) co_return std::unexpected(interrupted_by(written.error()));
  if (!tx.finish()) co_return std::unexpected(FetchError(FetchError::Protocol{"closed stream"}));
  // With a limit of zero only an empty answer succeeds: the owner's finish without bytes means
  // yes, any byte gives TooLong, and a reset comes back as a read error.
  auto answer = co_await rx.read_to_end(0);
  if (answer) co_return std::expected<void, FetchError>{};
  if (answer.error().is<platform::net::ReadToEndError::TooLong>()) {
    co_return std::unexpected(FetchError(FetchError::Interrupted{"stream too long"}));
  }
  co_return std::unexpected(FetchError(FetchError::Interrupted{"read error: " + answer.error().message()}));
}

}  // namespace

FetchError interrupted_by(const platform::error::Error& e) { return FetchError(FetchError::Interrupted{e.message()}); }

// The text spells out the limit, so it must change together with `requester_wait`.
FetchError owner_silent() {
  return FetchError(FetchError::Interrupted{"the owner did not answer within 30 seconds"});
}

std::pair<ReportSender, ReportReceiver> report_queue() {
  return platform::runtime::mpsc::channel<ArrivedReport>(report_queue_capacity);
}

std::string address_key(const platform::net::TransportAddr& remote) {
  if (remote.is_relay()) return remote.to_string();
  const auto address = remote.ip()->address();
  if (address.is_v4()) return address.to_v4().to_string();
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
  auto bytes = v6.to_bytes();
  // Clears the low 8 of the 16 bytes: 2001:db8:1:2:a:b:c:d becomes 2001:db8:1:2::, so hosts of one
  // /64 get one key.
  std::fill(bytes.begin() + 8, bytes.end(), std::uint8_t{0});
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

std::string address_key(const Connection& connection) {
  const auto paths = connection.paths();
  const auto selected = std::find_if(paths.begin(), paths.end(), [](const auto& p) { return p.selected; });
  // The selected path decides; when none is selected, the first one listed stands in.
  if (selected != paths.end()) return address_key(selected->remote);
  return paths.empty() ? std::string() : address_key(paths.front().remote);
}

asio::awaitable<void> await_peer_close(Connection connection, std::chrono::nanoseconds wait) {
  auto closed = co_await within(wait, tell_closed(connection));
  if (!closed) connection.close(done_code, done_reason);
}

std::string ReportServer::debug() const {
  return "ReportServer { coffer_id: " + coffer_id_.debug() + ", reports: Sender }";
}

asio::awaitable<std::expected<void, AcceptError>> ReportServer::accept(Connection connection) {
  co_return co_await report_server_accept(*this, std::move(connection));
}

asio::awaitable<std::expected<void, AcceptError>> report_server_accept(const ReportServer& server,
                                                                       Connection connection) {
  // The exchange up to the answer gets 10 seconds: a peer that connects and
  // sends nothing holds no task for longer.
  const auto until = Clock::now() + owner_wait;
  // Two results are nested: the outer optional is empty when time ran out, the inner one holds the
  // connection's own error.
  auto accepted = co_await within(left(until), accept_stream(connection));
  if (!accepted) {
    connection.close(done_code, done_reason);
    co_return std::unexpected(silent_requester());
  }
  if (!*accepted) co_return std::unexpected(AcceptError::from(accepted->error()));
  auto tx = std::move((*accepted)->first);
  // Shared, so that the read task holds the stream itself rather than borrowing it from this
  // frame.
  auto rx = std::make_shared<platform::net::RecvStream>(std::move((*accepted)->second));

  auto read = co_await within(left(until), read_request(rx, max_report_request));
  if (!read) {
    refuse(tx, ReportRefusal::Unreadable);
    connection.close(done_code, done_reason);
    co_return std::unexpected(silent_requester());
  }
  // Stays a success for a request refused below: the requester learns of it from the reset, and
  // the caller gets an error only when finishing the stream fails.
  std::expected<void, AcceptError> outcome;
  if (!*read) {
    LOG_DEBUG(log_target, "a request on the report protocol was too long");
    refuse(tx, ReportRefusal::Unreadable);
  } else {
    const auto request = (*read)->span();
    const auto& id = server.coffer_id().bytes();
    // The size test comes first because `std::equal` reads as many bytes as the id has. A request
    // of 32 bytes is an id without a report and is refused; 33 is the smallest that passes.
    if (request.size() <= id.size() || !std::equal(id.begin(), id.end(), request.begin())) {
      LOG_DEBUG(log_target, "a request on the report protocol not for this coffer");
      refuse(tx, ReportRefusal::Refused);
    } else {
      ArrivedReport report{connection.remote_node_id().bytes(), address_key(connection),
                           SealedReport(request.begin() + static_cast<std::ptrdiff_t>(id.size()), request.end())};
      // Does not wait for room: with 32 reports queued the next one is refused at once, and no
      // exchange is held up by a slow keeper.
      auto queued = server.reports().try_send(std::move(report));
      if (!queued) {
        LOG_DEBUG(log_target, "a reader's report not taken: too many waiting");
        refuse(tx, ReportRefusal::Refused);
      } else if (auto finished = tx.finish(); !finished) {
        outcome = std::unexpected(AcceptError::from(finished.error()));
      }
    }
  }
  // This wait has its own 10 seconds, apart from the deadline above: a request complete after 9
  // seconds can keep the exchange open until about 19.
  co_await await_peer_close(connection);
  co_return outcome;
}

asio::awaitable<std::expected<void, FetchError>> send_reader_report(platform::net::Endpoint endpoint,
                                                                   const ticket::Ticket& ticket,
                                                                   std::vector<std::uint8_t> report) {
  auto owner = ticket_endpoint_addr(ticket);
  if (!owner) co_return std::unexpected(std::move(owner.error()));
  std::vector<std::uint8_t> request(ticket.coffer_id.bytes().begin(), ticket.coffer_id.bytes().end());
  // The check looks at the report alone; with the 32-byte id in front, 480 bytes make the 512 the
  // owner reads at most.
  const bool too_long = report.size() > max_sealed_report;
  request.insert(request.end(), report.begin(), report.end());
  auto connected = co_await endpoint.connect(std::move(*owner), report_alpn);
  if (!connected) co_return std::unexpected(FetchError(FetchError::Unreachable{connected.error().message()}));
  Connection connection = std::move(*connected);
  std::expected<void, FetchError> outcome;
  if (too_long) {
    outcome = std::unexpected(FetchError(FetchError::Protocol{"a report is too long"}));
  } else {
    // `request` is moved into the exchange, and `connection` stays here so it can be closed below
    // whether the owner answered, failed or kept silent.
    auto answered = co_await within(requester_wait, report_exchange(connection, std::move(request)));
    outcome = answered ? std::move(*answered) : std::unexpected(owner_silent());
  }
  connection.close(done_code, done_reason);
  co_return outcome;
}

}  // namespace lumbrel_core::transport::quay::report_protocol
