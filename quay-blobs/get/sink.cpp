#include "quay-blobs/get/sink.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "platform/bao/tree.hpp"
#include "platform/runtime/runtime.hpp"
#include "quay-blobs/get/opened.hpp"

namespace quay_blobs::get {

namespace de = error::decode_error;
using Decoder = platform::bao::ResponseDecoder;
using platform::error::IoError;
using platform::error::IoErrorKind;

namespace {

constexpr std::uint64_t report_step = 4 * platform::bao::group_size;
// Between two values told before a wait: a slow path waits after nearly
// every leaf, and what reads progress shows it a few times a second at most.
constexpr auto report_gap = std::chrono::milliseconds(100);

GetError stopped(std::string what) { return GetError::LocalFailure{IoError(IoErrorKind::BrokenPipe, std::move(what))}; }

using Window = std::shared_ptr<std::vector<std::uint8_t>>;
using Write = std::function<asio::awaitable<bool>(std::uint64_t, std::span<std::uint8_t>)>;

// One window handed to the sink, as a task of its own that holds the window
// (and the sink's callback) until the sink has taken it.
asio::awaitable<bool> take_window(Write write, Window window, std::uint64_t at, std::size_t n) {
  const bool taken = co_await write(at, std::span(*window).first(n));
  co_return taken;
}

// The window the sink is taking, if any.
class Taking {
 public:
  bool busy() const { return task_.valid(); }
  void start(const Write& write, Window window, std::uint64_t at, std::size_t n) {
    task_ = platform::runtime::spawn(take_window(write, std::move(window), at, n));
  }
  // Waits until the sink has taken it; whether it did.
  asio::awaitable<bool> settle() {
    if (!task_.valid()) co_return true;
    auto task = std::move(task_);
    const bool taken = co_await task.join();
    co_return taken;
  }

 private:
  platform::runtime::JoinHandle<bool> task_;
};

asio::awaitable<std::expected<Stats, GetError>> fetch_windows(OpenedGet& opened, Hash hash, SinkFetch& fetch,
                                                             Taking& taking) {
  util::stream::StreamReader& stream = *opened.stream;
  GetState& state = opened.state;

  Decoder decoder(hash.as_bytes(), opened.size, fetch.ranges);
  const std::size_t capacity = std::max<std::size_t>(fetch.window, platform::bao::group_size);
  const auto window_len =
      static_cast<std::size_t>(std::min<std::uint64_t>(capacity, std::max<std::uint64_t>(opened.size, 1)));
  // One window fills from the stream while the sink takes the other.
  Window window = std::make_shared<std::vector<std::uint8_t>>(window_len);
  Window spare;
  std::size_t held = 0;           // verified bytes in the window
  std::uint64_t window_at = 0;    // the blob offset of its first byte
  std::uint64_t reported = 0;
  Clock::time_point reported_at = Clock::now();
  const auto report = [&]() -> asio::awaitable<bool> {
    reported = state.counters.payload_bytes_read;
    reported_at = Clock::now();
    if (!fetch.on_progress) co_return true;
    const bool going = co_await fetch.on_progress(state.stats());
    co_return going;
  };
  // Waits for the window before to be taken, then starts the sink on this
  // one and goes on filling the other.
  const auto hand_over = [&]() -> asio::awaitable<bool> {
    if (held == 0) co_return true;
    const bool before = co_await taking.settle();
    if (!before) co_return false;
    const std::size_t n = std::exchange(held, 0);
    taking.start(fetch.write, window, window_at, n);
    if (!spare) spare = std::make_shared<std::vector<std::uint8_t>>(window_len);
    std::swap(window, spare);
    co_return true;
  };
  while (const std::optional<Decoder::Due> due = decoder.next()) {
    if (const auto* parent = std::get_if<Decoder::ParentDue>(&*due)) {
      if (auto taken = co_await take_parent(stream, decoder, state, parent->node); !taken) {
        co_return std::unexpected(std::move(taken.error()));
      }
    } else {
      const auto& leaf = std::get<Decoder::LeafDue>(*due);
      // A leaf that does not follow the window's bytes, or does not fit,
      // starts a new window.
      if (held > 0 && (window_at + held != leaf.offset || window->size() - held < leaf.len)) {
        const bool taken = co_await hand_over();
        if (!taken) co_return std::unexpected(stopped("the sink stopped the fetch"));
        const bool going = co_await report();
        if (!going) co_return std::unexpected(stopped("the progress reader is gone"));
      }
      if (held == 0) window_at = leaf.offset;
      const auto into = std::span(*window).subspan(held, leaf.len);
      if (auto read = co_await read_into(stream, into); !read) {
        co_return std::unexpected(read_failure(std::move(read.error()), de::LeafNotFound{leaf.chunk}));
      }
      if (auto checked = decoder.leaf(into); !checked) {
        co_return std::unexpected(GetError::from(decode_error_of(checked.error())));
      }
      held += leaf.len;
      state.counters.payload_bytes_read += leaf.len;
    }
    // Before a wait for more, what came since the last value is reported
    // (the window is handed over only when full or done); on a slow path
    // at most once per `report_step` and `report_gap`, not once per packet.
    const bool waits_next = stream.buffered() < platform::bao::group_size;
    if (waits_next && state.counters.payload_bytes_read >= reported + report_step &&
        Clock::now() - reported_at >= report_gap) {
      const bool going = co_await report();
      if (!going) co_return std::unexpected(stopped("the progress reader is gone"));
    }
  }
  const bool taken = co_await hand_over();
  if (!taken) co_return std::unexpected(stopped("the sink stopped the fetch"));
  if (state.counters.payload_bytes_read > reported) {
    const bool going = co_await report();
    if (!going) co_return std::unexpected(stopped("the progress reader is gone"));
  }
  if (auto end = co_await check_stream_end(stream); !end) co_return std::unexpected(std::move(end.error()));
  co_return state.stats();
}

}  // namespace

asio::awaitable<std::expected<Stats, GetError>> remote_fetch_into_sink(platform::net::Connection connection, Hash hash,
                                                                       SinkFetch fetch) {
  auto opened = co_await open_blob_get(std::move(connection), hash, fetch.ranges, fetch.accepts);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  Taking taking;
  auto got = co_await fetch_windows(*opened, hash, fetch, taking);
  // However the fetch ended, the sink has taken its last window before the
  // caller hears of it.
  const bool taken = co_await taking.settle();
  if (got && !taken) co_return std::unexpected(stopped("the sink stopped the fetch"));
  co_return got;
}

}  // namespace quay_blobs::get
