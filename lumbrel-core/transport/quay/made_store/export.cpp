#include "lumbrel-core/transport/quay/made_store/export.hpp"

#include <vector>

#include "lumbrel-core/manifest/hashing/hashing.hpp"
#include "platform/bao/encoder.hpp"
#include "platform/bao/io.hpp"
#include "platform/runtime/runtime.hpp"

namespace lumbrel_core::transport::quay::made_store {

using platform::error::IoErrorKind;
namespace eb = quay_blobs::protocol::export_bao;

namespace {

// The reader as the range encoder's data source: every read is exact.
class MadeDataAt final : public platform::bao::ReadAt {
 public:
  explicit MadeDataAt(const blob::MadeBlobReader& reader) : reader_(reader) {}
  std::expected<std::size_t, IoError> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) override {
    if (auto ok = blob::read_made_blob_at(reader_, offset, buf); !ok) return std::unexpected(std::move(ok.error()));
    return buf.size();
  }

 private:
  const blob::MadeBlobReader& reader_;
};

// What the export holds while it walks; shared with its blocking runs.
struct Walk {
  blob::MadeBlobReader reader;
  std::optional<platform::fs::File> outboard;  // none for a single group
  platform::bao::RangeEncoder encoder;
};

// Items of one run on the blocking pool: at most this many bytes of leaves
// and parents, so an export holds a bounded amount whatever the ranges.
constexpr std::size_t run_bytes = 1 << 20;

struct Run {
  std::vector<ExportBaoItem> items;
  std::optional<platform::bao::EncodeError> error;
  bool finished = false;
};

Run walk_run(Walk& walk) {
  Run run;
  MadeDataAt data(walk.reader);
  std::vector<std::uint8_t> none;
  platform::bao::MemReader empty(none);
  std::optional<platform::bao::FileReader> file;
  if (walk.outboard) file.emplace(walk.outboard->fd());
  platform::bao::ReadAt& outboard = file ? static_cast<platform::bao::ReadAt&>(*file) : empty;
  std::size_t bytes = 0;
  while (bytes < run_bytes) {
    auto next = walk.encoder.next(data, outboard);
    if (!next) {
      run.finished = true;
      break;
    }
    if (!*next) {
      run.error = std::move(next->error());
      run.finished = true;
      break;
    }
    if (auto* p = std::get_if<platform::bao::ParentItem>(&**next)) {
      run.items.emplace_back(eb::Parent{p->node, Hash(p->left), Hash(p->right)});
      bytes += 64;
    } else {
      auto& leaf = std::get<platform::bao::LeafItem>(**next);
      bytes += leaf.data.size() + 1;
      run.items.emplace_back(eb::Leaf{leaf.offset, quay_blobs::protocol::Bytes(std::move(leaf.data))});
    }
  }
  return run;
}

IoError walk_error_as_io(const platform::bao::EncodeError& e) {
  if (const auto* io = e.get_if<platform::bao::EncodeError::Io>()) return io->source;
  return IoError(IoErrorKind::InvalidData, e.message());
}

}  // namespace

ExportBaoItem io_error_item(IoError e) { return ExportBaoItem(eb::Error{std::move(e)}); }

asio::awaitable<bool> MadeExportSink::send(ExportBaoItem item) {
  auto sent = co_await reply_.send(std::move(item));
  co_return sent.has_value();
}

asio::awaitable<bool> MadeExportSink::send_walk_error(const platform::bao::EncodeError& e) {
  changed_ = !e.is<platform::bao::EncodeError::Io>();
  ExportBaoItem item = io_error_item(walk_error_as_io(e));
  const bool sent = co_await send(std::move(item));
  co_return sent;
}

asio::awaitable<std::expected<MadeExportEnd, IoError>> made_export_bao(MadeExportInput input, Hash hash,
                                                                       ChunkRanges ranges, MadeExportSink& sink) {
  using Result = std::expected<MadeExportEnd, IoError>;
  const platform::runtime::Handle runtime = platform::runtime::Handle::of(co_await asio::this_coro::executor);

  auto open = [input = std::move(input), hash, ranges]() -> std::expected<std::shared_ptr<Walk>, IoError> {
    auto unopened = [](const IoError& e) {
      return std::unexpected(IoError(e.kind(), "its file cannot be opened: " + e.message()));
    };
    auto reader = blob::open_made_reader(input.file, input.cipher, input.plaintext_size, input.plaintext_hash);
    if (!reader) return unopened(reader.error());
    if (input.open_on_disk) {
      reader = input.open_on_disk(std::move(*reader), input.file);
      if (!reader) return unopened(reader.error());
    }
    const std::uint64_t size = reader->size();
    std::optional<platform::fs::File> outboard;
    if (size > single_group_size) {
      auto checked = manifest::open_checked_outboard(input.outboards_dir, hash.as_bytes(), size, group_log);
      if (!checked) return std::unexpected(std::move(checked.error()));
      outboard = std::move(*checked);
    }
    platform::bao::RangeEncoder encoder(hash.as_bytes(), size, ranges);
    return std::make_shared<Walk>(Walk{std::move(*reader), std::move(outboard), std::move(encoder)});
  };
  auto opened = co_await platform::runtime::run_blocking(runtime, std::move(open));
  if (!opened) co_return Result(std::unexpected(std::move(opened.error())));
  std::shared_ptr<Walk> walk = std::move(*opened);

  ExportBaoItem size_item(eb::Size{walk->reader.size()});
  const bool sized = co_await sink.send(std::move(size_item));
  if (!sized) co_return MadeExportEnd::RequesterGone;

  for (;;) {
    auto step = [walk] { return walk_run(*walk); };
    Run run = co_await platform::runtime::run_blocking(runtime, std::move(step));
    for (auto& item : run.items) {
      const bool sent = co_await sink.send(std::move(item));
      if (!sent) co_return MadeExportEnd::RequesterGone;
    }
    if (run.error) {
      const bool sent = co_await sink.send_walk_error(*run.error);
      co_return sent ? MadeExportEnd::Sent : MadeExportEnd::RequesterGone;
    }
    if (run.finished) break;
  }
  ExportBaoItem done(eb::Done{});
  const bool sent = co_await sink.send(std::move(done));
  co_return sent ? MadeExportEnd::Sent : MadeExportEnd::RequesterGone;
}

}  // namespace lumbrel_core::transport::quay::made_store
