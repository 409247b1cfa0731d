/*
 * Wraps the transport's send and receive calls so that their failures come back as IoError, with
 * the ReadError or WriteError kept as the cause. Transport failures go through io_error_from,
 * while an exact read picks the kind of an early end from the number of bytes that came before it.
 * The check for the end of a stream is a one-byte exact read whose outcome is turned round, and
 * stream_error_code goes back through the causes to recover the peer's code.
 */
#include "quay-blobs/util/stream/stream.hpp"

#include <memory>
#include <vector>

namespace quay_blobs::util::stream {

using platform::error::IoErrorKind;
using platform::net::ReadError;
using platform::net::ReadExactError;
using platform::net::WriteError;

// Only a reset and rejected early data count as ConnectionReset; whatever else the error holds
// becomes NotConnected. The error is copied into shared storage, so the cause outlives `e`.
IoError io_error_from(const ReadError& e) {
  const bool reset = e.get<ReadError::Reset>() != nullptr || e.get<ReadError::ZeroRttRejected>() != nullptr;
  return IoError(reset ? IoErrorKind::ConnectionReset : IoErrorKind::NotConnected, std::make_shared<ReadError>(e));
}

IoError io_error_from(const WriteError& e) {
  const bool reset = e.get<WriteError::Stopped>() != nullptr || e.get<WriteError::ZeroRttRejected>() != nullptr;
  return IoError(reset ? IoErrorKind::ConnectionReset : IoErrorKind::NotConnected, std::make_shared<WriteError>(e));
}

platform::net::Bytes transport_bytes(Bytes data) {
  // The transport keeps a share of the buffer until the peer has it; no copy.
  auto keep = std::make_shared<const Bytes>(std::move(data));
  // Pointer and length are read before `keep` is moved: argument evaluation order is unspecified,
  // so reading them inside the call could find it already empty. Moving the shared pointer leaves
  // the buffer where it is, so `p` stays valid.
  const std::uint8_t* p = keep->data();
  const std::size_t n = keep->size();
  return platform::net::Bytes::from_owner(std::move(keep), p, n);
}

asio::awaitable<std::expected<void, IoError>> stream_send_bytes(platform::net::SendStream& stream, Bytes data) {
  auto r = co_await stream.write_all(transport_bytes(std::move(data)));
  if (!r) co_return std::unexpected(io_error_from(r.error()));
  co_return std::expected<void, IoError>{};
}

asio::awaitable<std::expected<void, IoError>> stream_send_chunks(platform::net::SendStream& stream,
                                                                 std::vector<platform::net::Bytes> parts) {
  auto r = co_await stream.write_chunks(std::move(parts));
  if (!r) co_return std::unexpected(io_error_from(r.error()));
  co_return std::expected<void, IoError>{};
}

asio::awaitable<std::expected<Bytes, IoError>> recv_stream_read_buf(platform::net::RecvStream& stream,
                                                                    std::size_t n) {
  if (n == 0) co_return Bytes{};
  std::vector<std::uint8_t> buf(n);
  std::size_t got = 0;
  while (got < n) {
    // Each read gets only the unfilled tail, so pieces land one after another. A failure discards
    // the pieces read so far.
    auto r = co_await stream.read(std::span(buf).subspan(got));
    if (!r) co_return std::unexpected(io_error_from(r.error()));
    if (!*r) break;  // the end: what was read is the answer
    got += **r;
  }
  buf.resize(got);
  co_return Bytes(std::move(buf));
}

asio::awaitable<std::expected<void, IoError>> recv_stream_read_bytes(platform::net::RecvStream& stream,
                                                                     std::span<std::uint8_t> buf) {
  if (buf.empty()) co_return std::expected<void, IoError>{};
  auto r = co_await stream.read_exact(buf);
  if (r) co_return std::expected<void, IoError>{};
  if (const auto* early = r.error().get<ReadExactError::FinishedEarly>()) {
    co_return std::unexpected(IoError(early->bytes_read == 0 ? IoErrorKind::UnexpectedEof : IoErrorKind::InvalidData, ""));
  }
  // With the early end handled above, the error must hold a ReadError, because the result of `get`
  // is dereferenced directly.
  co_return std::unexpected(io_error_from(*r.error().get<ReadError>()));
}

asio::awaitable<std::expected<Bytes, IoError>> recv_stream_read_buf_exact(platform::net::RecvStream& stream,
                                                                          std::size_t n) {
  std::vector<std::uint8_t> buf(n);
  auto r = co_await recv_stream_read_bytes(stream, buf);
  if (!r) co_return std::unexpected(r.error());
  co_return Bytes(std::move(buf));
}

asio::awaitable<std::expected<void, IoError>> recv_stream_expect_end(platform::net::RecvStream& stream) {
  // One byte is enough to tell the cases apart: an early end of a one-byte read has read 0 bytes,
  // so it arrives as UnexpectedEof, the one failure that counts as success here.
  std::uint8_t one = 0;
  auto r = co_await recv_stream_read_bytes(stream, std::span(&one, 1));
  if (r) co_return std::unexpected(IoError(IoErrorKind::InvalidData, "unexpected data"));
  if (r.error().kind() == IoErrorKind::UnexpectedEof) co_return std::expected<void, IoError>{};
  co_return std::unexpected(r.error());
}

// Returns the first code met, going outward in. The order matters only when several errors in the
// chain carry one.
std::optional<std::uint64_t> stream_error_code(const platform::error::Error& e) {
  auto code_of = [](const platform::error::Error* x) -> std::optional<std::uint64_t> {
    if (const auto* re = dynamic_cast<const ReadError*>(x)) {
      if (const auto* reset = re->get<ReadError::Reset>()) return reset->code;
    }
    if (const auto* we = dynamic_cast<const WriteError*>(x)) {
      if (const auto* stopped = we->get<WriteError::Stopped>()) return stopped->code;
    }
    return std::nullopt;
  };
  for (const platform::error::Error* cur = &e; cur != nullptr; cur = cur->source()) {
    if (auto c = code_of(cur)) return c;
    // The loop follows source() alone, so an I/O error's cause is examined separately. A null
    // cause is harmless, since dynamic_cast of a null pointer gives null.
    if (const auto* io = dynamic_cast<const IoError*>(cur)) {
      if (auto c = code_of(io->cause())) return c;
    }
  }
  return std::nullopt;
}

}  // namespace quay_blobs::util::stream
