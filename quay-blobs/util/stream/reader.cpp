/*
 * Serves reads from a queue of blocks and goes to the transport only when the queue runs short.
 * The coroutine reads first drain what is held through take_runs, then alternate between fill and
 * another take until they have enough or the stream ends; the held variants never call fill. held_
 * equals the unread bytes across blocks_, and off_ says how much of the front block is used up, so
 * code that touches the queue must keep all three in step.
 */
#include "quay-blobs/util/stream/reader.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "quay-blobs/util/stream/stream.hpp"

namespace quay_blobs::util::stream {

using platform::error::IoErrorKind;

namespace {

// The most taken from the transport at once. What the reader holds is room the
// peer was already given back, so this bounds what a slow reader keeps on top
// of the stream's window.
constexpr std::size_t most_taken = 1u << 20;

}  // namespace

asio::awaitable<std::expected<bool, IoError>> StreamReader::fill() {
  // The end is remembered, so reads after it do not ask the transport again.
  if (ended_) co_return false;
  auto got = co_await stream_.read_chunks(most_taken);
  if (!got) co_return std::unexpected(io_error_from(got.error()));
  if (got->empty()) {
    ended_ = true;
    co_return false;
  }
  for (auto& b : *got) {
    held_ += b.size();
    blocks_.push_back(std::move(b));
  }
  co_return true;
}

// Walks the queue without joining blocks. With blocks of 5 and 4 bytes and off_ at 3, a request
// for 4 calls `use` with 2 bytes and again with 2, then leaves off_ at 2 and held_ down from 6 to
// 2.
template <class Use>
std::size_t StreamReader::take_runs(std::size_t n, Use use) {
  std::size_t done = 0;
  while (done < n && !blocks_.empty()) {
    const auto& front = blocks_.front();
    const std::size_t k = std::min(n - done, front.size() - off_);
    use(front.data() + off_, k);
    done += k;
    off_ += k;
    // A used-up block is dropped at once, so off_ stays inside the front block and restarts at 0
    // for the next.
    if (off_ == front.size()) {
      blocks_.pop_front();
      off_ = 0;
    }
  }
  held_ -= done;
  return done;
}

std::size_t StreamReader::take(std::uint8_t* p, std::size_t n) {
  return take_runs(n, [&](const std::uint8_t* run, std::size_t k) {
    std::memcpy(p, run, k);
    p += k;
  });
}

std::size_t StreamReader::take_into(std::vector<std::uint8_t>& out, std::size_t n) {
  return take_runs(n, [&](const std::uint8_t* run, std::size_t k) { out.insert(out.end(), run, run + k); });
}

std::optional<protocol::Bytes> StreamReader::take_held(std::size_t n) {
  if (held_ < n) return std::nullopt;
  std::vector<std::uint8_t> buf;
  buf.reserve(n);
  (void)take_into(buf, n);
  return protocol::Bytes(std::move(buf));
}

asio::awaitable<std::expected<std::vector<std::uint8_t>, IoError>> StreamReader::read_vector(std::size_t n) {
  std::vector<std::uint8_t> buf;
  buf.reserve(n);
  (void)take_into(buf, n);
  // Getting here short of `n` means the queue is empty. A batch may bring more than is missing;
  // the surplus stays queued for the next read.
  while (buf.size() < n) {
    auto more = co_await fill();
    if (!more) co_return std::unexpected(std::move(more.error()));
    if (!*more) break;
    (void)take_into(buf, n - buf.size());
  }
  co_return buf;
}

bool StreamReader::read_held(std::span<std::uint8_t> buf) {
  if (held_ < buf.size()) return false;
  (void)take(buf.data(), buf.size());
  return true;
}

asio::awaitable<std::expected<std::size_t, IoError>> StreamReader::read_some(std::span<std::uint8_t> buf) {
  std::size_t got = take(buf.data(), buf.size());
  while (got < buf.size()) {
    auto more = co_await fill();
    // Bytes already copied into `buf` are consumed and are not put back on failure.
    if (!more) co_return std::unexpected(std::move(more.error()));
    if (!*more) break;
    got += take(buf.data() + got, buf.size() - got);
  }
  co_return got;
}

asio::awaitable<std::expected<void, IoError>> StreamReader::read_bytes(std::span<std::uint8_t> buf) {
  auto got = co_await read_some(buf);
  if (!got) co_return std::unexpected(std::move(got.error()));
  if (*got < buf.size()) {
    // No bytes means the stream ended between items, some bytes that it ended inside one. An empty
    // `buf` never gets here.
    co_return std::unexpected(IoError(*got == 0 ? IoErrorKind::UnexpectedEof : IoErrorKind::InvalidData, ""));
  }
  co_return std::expected<void, IoError>{};
}

asio::awaitable<std::expected<protocol::Bytes, IoError>> StreamReader::read_buf_exact(std::size_t n) {
  auto buf = co_await read_vector(n);
  if (!buf) co_return std::unexpected(std::move(buf.error()));
  if (buf->size() < n) {
    co_return std::unexpected(IoError(buf->empty() ? IoErrorKind::UnexpectedEof : IoErrorKind::InvalidData, ""));
  }
  co_return protocol::Bytes(std::move(*buf));
}

asio::awaitable<std::expected<protocol::Bytes, IoError>> StreamReader::read_buf(std::size_t n) {
  if (n == 0) co_return protocol::Bytes{};
  auto buf = co_await read_vector(n);
  if (!buf) co_return std::unexpected(std::move(buf.error()));
  co_return protocol::Bytes(std::move(*buf));
}

}  // namespace quay_blobs::util::stream
