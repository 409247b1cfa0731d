// The verified range export of a made blob: the size, then the parent pairs
// and chunk groups of the requested ranges, then done or an error item,
// exactly as the file store's verified export sends them.
//
// Data comes from a `MadeBlobReader` over the shared file, parents from the
// outboard that the files keeper wrote for the blob. Every made byte leaves
// only inside a 16 KiB group that was checked whole against the recorded tree
// before the group's first item (the range encoder's rule). This is what makes
// serving from a file that may have changed safe: the reader seals whatever the
// file holds now under the nonce of the recorded plaintext hash, so a changed
// group is keystream over other plaintext and must never leave; it ends the
// stream with a hash mismatch instead.
//
// The walk runs in bounded runs on the blocking pool of the runtime the export
// runs on; the items of one run are sent before the next run is made, each
// send waiting for room, so a slow requester holds back its own export only.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "lumbrel-core/blob/made.hpp"
#include "platform/bao/errors.hpp"
#include "platform/runtime/runtime.hpp"
#include "quay-blobs/api/message.hpp"

namespace lumbrel_core::transport::quay::made_store {

using platform::error::IoError;
using quay_blobs::protocol::ChunkRanges;
using quay_blobs::protocol::ExportBaoItem;
using quay_blobs::protocol::Hash;

inline constexpr std::string_view log_target = "lumbrel_core::transport::quay::made_store";

// A made blob of at most one 16 KiB chunk group has no outboard.
inline constexpr std::uint64_t single_group_size = 16'384;
inline constexpr unsigned group_log = 4;

// The reply stream of one export and what its error item said: unset until an
// error item is sent, then true for a content mismatch (the made bytes or the
// outboard no longer hash to the blob), false for any other failure.
class MadeExportSink {
 public:
  explicit MadeExportSink(quay_blobs::api::ItemSender<ExportBaoItem> reply) : reply_(std::move(reply)) {}

  // Waits for room; false when the requester is gone.
  asio::awaitable<bool> send(ExportBaoItem item);
  // As `send`, for one item of a run: queued at once while there is room;
  // on a full stream it waits until the requester has taken half of it, so
  // the export is woken once per half a stream taken, not once per item.
  asio::awaitable<bool> send_of_run(ExportBaoItem item);
  // Queues `item` if there is room, never waiting; false, leaving `item`
  // as it was, otherwise.
  bool try_send(ExportBaoItem& item);
  // Sends the walk's failure as an error item and records its kind.
  asio::awaitable<bool> send_walk_error(const platform::bao::EncodeError& e);

  std::optional<bool> changed() const { return changed_; }
  const quay_blobs::api::ItemSender<ExportBaoItem>& reply() const { return reply_; }

 private:
  quay_blobs::api::ItemSender<ExportBaoItem> reply_;
  std::optional<bool> changed_;
};

// What one export reads: the served file as it was recorded, and the made
// store's cipher, outboards folder and disk turns.
struct MadeExportInput {
  std::filesystem::path file;
  std::uint64_t plaintext_size = 0;
  platform::blake3::Hash plaintext_hash{};
  std::shared_ptr<const blob::BlobCipher> cipher;
  std::filesystem::path outboards_dir;
  // Gives the reader the turns of its file's disk; empty when reads take none.
  std::function<std::expected<blob::MadeBlobReader, IoError>(blob::MadeBlobReader, const std::filesystem::path&)>
      open_on_disk;
};

enum class MadeExportEnd {
  Sent,           // the stream's last item (done or error) went out
  RequesterGone,  // a send failed; nothing more was sent
};

// Streams `ranges` of the made blob `hash`. Fails, having sent nothing, when
// the file cannot be opened ("its file cannot be opened: ...", of the open
// error's kind) or the outboard is missing or not of the blob's length.
asio::awaitable<std::expected<MadeExportEnd, IoError>> made_export_bao(MadeExportInput input, Hash hash,
                                                                       ChunkRanges ranges, MadeExportSink& sink);

// The same export in two halves, so that a small blob costs one blocking job
// and no turn of a worker: `begin_made_export`, on a blocking thread, opens
// the blob (failing as above, having sent nothing), makes it when it is small
// and queues what fits of its items without waiting. Nothing is left when the
// stream's end marker went; otherwise `finish_made_export`, on a worker of
// `runtime`, sends the rest and walks on as `made_export_bao` does.
struct MadeExportRest;
std::expected<std::shared_ptr<MadeExportRest>, IoError> begin_made_export(const MadeExportInput& input, Hash hash,
                                                                          const ChunkRanges& ranges,
                                                                          MadeExportSink& sink);
asio::awaitable<MadeExportEnd> finish_made_export(platform::runtime::Handle runtime,
                                                  std::shared_ptr<MadeExportRest> rest, MadeExportSink& sink);
// Whether the begun export's blob was made whole: what is left is only to be sent.
bool made_whole(const MadeExportRest& rest);

// An error item carrying `e`.
ExportBaoItem io_error_item(IoError e);

// What every made export in the process may hold made ahead of what its
// requester has taken. An export without a lease of it holds about one group
// beyond its stream, so requesters that stall cannot make the exports hold
// more than this in all.
inline constexpr std::uint64_t read_ahead_budget_bytes = 64ull << 20;
// No export holds more than its part: the budget over the exports sharing it,
// never less than this (one short run). One that holds some keeps this much
// free besides, for an export that holds none: however much the exports of
// stalled requesters took, the next export can read ahead.
inline constexpr std::uint64_t read_ahead_least_part = 512ull << 10;

class ReadAheadBudget {
 public:
  // One export's hold on the budget: counted among those that share it while
  // it lives, with what it has taken (given back before it goes).
  class Share {
   public:
    explicit Share(ReadAheadBudget& budget);
    ~Share();
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    std::uint64_t held() const { return held_.load(); }

   private:
    friend class ReadAheadBudget;
    ReadAheadBudget& budget_;
    std::atomic<std::uint64_t> held_{0};
  };

  ReadAheadBudget(std::uint64_t bytes, std::uint64_t least_part) : total_(bytes), least_(least_part), left_(bytes) {}
  // Takes `bytes` for `share` when the share would hold no more than its part
  // and that much is left (besides the least part, for a share that holds
  // some already); never waits.
  bool try_take(Share& share, std::uint64_t bytes);
  void give(Share& share, std::uint64_t bytes);
  std::uint64_t left() const { return left_.load(); }
  // What one share may hold now.
  std::uint64_t part() const;

 private:
  const std::uint64_t total_;
  const std::uint64_t least_;
  std::atomic<std::uint64_t> left_;
  std::atomic<std::uint64_t> shares_{0};
};

// The process's budget. Thread-safe.
ReadAheadBudget& read_ahead_budget();

}  // namespace lumbrel_core::transport::quay::made_store
