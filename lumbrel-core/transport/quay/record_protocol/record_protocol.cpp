/*
 * Answers one request on one connection. `record_server_accept` accepts a stream and reads the
 * request under a shared deadline, `record_answer` turns the request bytes into answer bytes, and
 * the result is written and finished before the server waits for the peer to close. Failures
 * before the answer come back as an `AcceptError`; a refusal is a normal answer and ends as a
 * success.
 */
#include "lumbrel-core/transport/quay/record_protocol/record_protocol.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "lumbrel-core/transport/quay/report_protocol/exchange.hpp"

namespace lumbrel_core::transport::quay::record_protocol {

using platform::net::AcceptError;
using platform::net::Connection;
using platform::runtime::Clock;
namespace exchange = report_protocol;

namespace {

using Stream = std::pair<platform::net::SendStream, platform::net::RecvStream>;
using Accepted = std::expected<Stream, platform::net::ConnectionError>;

asio::awaitable<Accepted> accept_stream(Connection connection) { co_return co_await connection.accept_bi(); }

// Shares ownership of the stream, so the caller can still stop it after the read ended with an
// error.
asio::awaitable<std::expected<platform::net::Bytes, platform::net::ReadToEndError>> read_request(
    std::shared_ptr<platform::net::RecvStream> rx) {
  co_return co_await rx->read_to_end(record_request_length);
}

AcceptError failure(std::string text) {
  return AcceptError::from(platform::error::IoError(platform::error::IoErrorKind::InvalidData, std::move(text)));
}

// Clamped at zero, so a passed deadline gives no negative wait. If accepting took 4 of the 10
// seconds, the read gets 6.
std::chrono::nanoseconds left(Clock::time_point until) {
  return std::max<std::chrono::nanoseconds>(until - Clock::now(), std::chrono::nanoseconds(0));
}

}  // namespace

std::string RecordServer::debug() const {
  std::shared_lock lock(record_->mutex);
  return "RecordServer { coffer_id: " + coffer_id_.debug() +
         ", record: " + (record_->record ? "Some(" + record_->record->debug() + ")" : std::string("None")) + " }";
}

asio::awaitable<std::expected<void, AcceptError>> RecordServer::accept(Connection connection) {
  co_return co_await record_server_accept(*this, std::move(connection));
}

std::vector<std::uint8_t> record_answer(const RecordServer& server, std::span<const std::uint8_t> request) {
  const auto& id = server.coffer_id().bytes();
  // The length is compared first, which keeps `std::equal` from reading past a short request.
  if (request.size() != id.size() || !std::equal(id.begin(), id.end(), request.begin())) {
    return {static_cast<std::uint8_t>(RecordAnswer::NotShared)};
  }
  // Copied under the shared lock and encoded after it, so a switch waits no longer than one copy.
  std::optional<manifest::SignedManifestRecord> record;
  {
    std::shared_lock lock(server.record().mutex);
    record = server.record().record;
  }
  if (!record) return {static_cast<std::uint8_t>(RecordAnswer::NoRecordYet)};
  const auto bytes = manifest::record_to_bytes(*record);
  std::vector<std::uint8_t> answer;
  // One leading byte plus the 137 record bytes gives 138, the value of `record_answer_limit`.
  answer.reserve(1 + bytes.size());
  answer.push_back(static_cast<std::uint8_t>(RecordAnswer::RecordFollows));
  answer.insert(answer.end(), bytes.begin(), bytes.end());
  return answer;
}

asio::awaitable<std::expected<void, AcceptError>> record_server_accept(const RecordServer& server,
                                                                       Connection connection) {
  // Up to the answer the reader gets 10 seconds.
  const auto until = Clock::now() + exchange::owner_wait;
  auto accepted = co_await exchange::within(left(until), accept_stream(connection));
  // Two layers: an empty outer result means that the time ran out, and an error in the inner one
  // comes from the connection.
  if (!accepted) {
    connection.close(exchange::done_code, exchange::done_reason);
    co_return std::unexpected(failure("the requester sent no request within 10 seconds"));
  }
  if (!*accepted) co_return std::unexpected(AcceptError::from(accepted->error()));
  auto tx = std::move((*accepted)->first);
  auto rx = std::make_shared<platform::net::RecvStream>(std::move((*accepted)->second));
  auto read = co_await exchange::within(left(until), read_request(rx));
  if (!read) {
    connection.close(exchange::done_code, exchange::done_reason);
    co_return std::unexpected(failure("the requester sent no request within 10 seconds"));
  }
  // A request longer than an id names no coffer: refused as one naming
  // another, the rest of it left unread.
  const bool too_long = !*read && read->error().is<platform::net::ReadToEndError::TooLong>();
  if (!*read && !too_long) co_return std::unexpected(AcceptError::from(read->error()));
  // Tells the peer to send no more, since the rest will not be read.
  if (too_long) (void)rx->stop(0);
  // Just one branch is evaluated, so `*read` is dereferenced only when it holds a request.
  const auto answer = too_long ? std::vector<std::uint8_t>{static_cast<std::uint8_t>(RecordAnswer::NotShared)}
                               : record_answer(server, (*read)->span());
  auto written = co_await tx.write_all(std::span<const std::uint8_t>(answer));
  if (!written) co_return std::unexpected(AcceptError::from(written.error()));
  if (auto finished = tx.finish(); !finished) co_return std::unexpected(AcceptError::from(finished.error()));
  // Noted once the answer is written and finished, and only for an answer that starts with 0;
  // peers that were refused are left out.
  if (server.readers() != nullptr && answer.front() == static_cast<std::uint8_t>(RecordAnswer::RecordFollows)) {
    server.readers()->note_read(connection.remote_node_id().bytes());
  }
  co_await exchange::await_peer_close(connection);
  co_return std::expected<void, AcceptError>{};
}

}  // namespace lumbrel_core::transport::quay::record_protocol
