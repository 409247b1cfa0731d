#include "lumbrel-core/download/streamed/streamed.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "lumbrel-core/blocking/blocking.hpp"
#include "lumbrel-core/download/files/marks.hpp"
#include "lumbrel-core/errors/fetch_error.hpp"
#include "platform/fs/file.hpp"
#include "platform/fs/write_behind.hpp"
#include "platform/runtime/runtime.hpp"
#include "quay-blobs/api/blobs.hpp"
#include "quay-blobs/store/fs/options/options.hpp"

namespace lumbrel_core::download::streamed {

namespace {

namespace protocol = quay_blobs::protocol;
using Result = std::expected<void, DownloadError>;
using platform::bao::chunk_size;
using platform::error::IoError;

// The piece of blob bytes read and decrypted at once.
constexpr std::size_t piece_size = 1 << 20;

DownloadError storage_error(std::string text) {
  return DownloadError(errors::FetchError(errors::FetchError::Storage{std::move(text)}));
}

// The bytes from the blob's start that the store holds (verified) now.
std::uint64_t held_from_start(const protocol::Bitfield& held) {
  if (held.ranges.run_count() == 0) return 0;
  const auto first = held.ranges.run(0);
  if (first.start != 0) return 0;
  if (!first.end) return held.size;
  return std::min(*first.end * chunk_size, held.size);
}

}  // namespace

struct StreamedLanding::State {
  quay_blobs::api::BlobStoreClient store;
  std::filesystem::path data_file;
  StreamedFile file;
  std::shared_ptr<files::PartialCopy> copy;
  std::uint64_t read = 0;     // blob bytes taken into the copy
  std::uint64_t dropped = 0;  // of those, dropped from the page cache
  std::vector<std::uint8_t> piece{};  // kept from step to step: made once, not zeroed again
};

namespace {

using State = StreamedLanding::State;

// Reads the store's bytes [from, to) of the blob into the copy. The store
// wrote them, verified, before it showed them held; the file is opened
// afresh each time, as the store may have made it since.
Result copy_held(State& st, std::uint64_t from, std::uint64_t to) {
  const int fd = ::open(st.data_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(storage_error("the batch store's data cannot be read: " +
                                                   IoError::last_os_error().message()));
  const platform::fs::File data(fd);
  std::vector<std::uint8_t>& piece = st.piece;
  const auto most = static_cast<std::size_t>(std::min<std::uint64_t>(piece_size, to - from));
  if (piece.size() < most) piece.resize(most);
  for (std::uint64_t at = from; at < to;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), to - at));
    const ssize_t n = ::pread(data.fd(), piece.data(), want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(storage_error("the batch store's data cannot be read: " +
                                                    IoError::last_os_error().message()));
    if (n == 0) return std::unexpected(storage_error("the batch store's data is shorter than it holds"));
    if (auto w = st.copy->write(std::span(piece).first(static_cast<std::size_t>(n))); !w) return w;
    at += static_cast<std::uint64_t>(n);
  }
  // Read once. The step before this one is dropped, not this one: the
  // store's flush of the newest bytes may still be running, and pages not
  // yet on the disk stay cached.
  platform::fs::WriteBehind::drop_read(data.fd(), st.dropped, from);
  return {};
}

asio::awaitable<Result> follow(std::shared_ptr<State> st) {
  const std::uint64_t size = st->file.blob_size;
  auto watching = co_await quay_blobs::api::blobs_observe(st->store, st->file.hash);
  if (!watching) co_return std::unexpected(storage_error(watching.error().message()));
  while (st->read < size) {
    std::optional<protocol::Bitfield> seen = co_await watching->recv();
    if (!seen) co_return std::unexpected(storage_error("the batch store stopped"));
    // Only the latest state counts.
    while (auto later = watching->try_recv()) seen = std::move(*later);
    // Another size is the fetch's to refuse; nothing of it is read.
    if (seen->size != size) continue;
    const std::uint64_t held = held_from_start(*seen);
    if (held <= st->read || (held < size && held - st->read < read_step)) continue;
    auto copy = [st, from = st->read, held] { return copy_held(*st, from, held); };
    if (auto r = co_await blocking::run_blocking(std::move(copy)); !r) co_return r;
    st->dropped = st->read;
    st->read = held;
  }
  co_return Result{};
}

asio::awaitable<std::expected<files::Placed, DownloadError>> land_after(
    std::shared_ptr<State> st, platform::runtime::JoinHandle<Result> following,
    std::optional<files::FileStamp> expected) {
  auto followed = co_await following.wait();
  if (!followed) followed.error().rethrow();
  if (!*followed) co_return std::unexpected(std::move(followed->error()));
  auto land = [copy = st->copy, expected] { return copy->land(expected); };
  co_return co_await blocking::run_blocking(std::move(land));
}

}  // namespace

StreamedLanding::StreamedLanding(std::shared_ptr<State> state, Following following)
    : state_(std::move(state)), following_(std::move(following)) {}

StreamedLanding::~StreamedLanding() = default;

asio::awaitable<std::expected<StreamedLanding, DownloadError>> StreamedLanding::start(
    quay_blobs::api::BlobStoreClient store, std::filesystem::path store_folder, StreamedFile file,
    std::shared_ptr<const blob::BlobCipher> cipher) {
  auto make = [file, cipher]() -> std::expected<std::shared_ptr<files::PartialCopy>, DownloadError> {
    const std::filesystem::path partial_folder = file.folder / files::partial_folder_name;
    if (auto cleared = files::clear_partial_names(partial_folder, {file.blob_file, file.partial_copy}); !cleared) {
      return std::unexpected(cleared.error());
    }
    auto copy = files::PartialCopy::create(files::EntryFile{file.saved_path, file.size, file.time}, file.partial_copy,
                                           file.folder, cipher, file.blob_size);
    if (!copy) return std::unexpected(copy.error());
    return std::make_shared<files::PartialCopy>(std::move(*copy));
  };
  auto copy = co_await blocking::run_blocking(std::move(make));
  if (!copy) co_return std::unexpected(std::move(copy.error()));
  const auto options = quay_blobs::store::fs::options::fs_store_options_new(store_folder);
  std::filesystem::path data_file = quay_blobs::store::fs::options::data_path(options, file.hash);
  auto st = std::make_shared<State>(State{std::move(store), std::move(data_file), std::move(file), std::move(*copy), 0});
  auto following = platform::runtime::spawn(follow(st));
  following.set_abort_on_drop();
  co_return StreamedLanding(std::move(st), std::move(following));
}

StreamedLanding::Landing StreamedLanding::finish(std::optional<files::FileStamp> expected) && {
  return platform::runtime::spawn(land_after(std::move(state_), std::move(following_), expected));
}

void StreamedLanding::abandon() { following_ = Following(); }

}  // namespace lumbrel_core::download::streamed
