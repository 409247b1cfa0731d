/*
 * Takes a finished manifest through encoding, a size check, encryption, the latest manifest file,
 * signing and storing, and last serving. Each step starts only once the one before has succeeded,
 * and the first failure ends the build. The slot changes only after the store has accepted a new
 * record, so earlier failures leave it as it was.
 */
#include "lumbrel-core/share/version/version.hpp"

#include <limits>
#include <string_view>
#include <utility>

#include "lumbrel-core/blocking/blocking.hpp"
#include "lumbrel-core/manifest/format/format.hpp"
#include "lumbrel-core/manifest/record/record.hpp"
#include "lumbrel-core/share/latest/latest.hpp"
#include "lumbrel-core/share/version/steps.hpp"
#include "platform/log/log.hpp"

namespace lumbrel_core::share::version {

namespace {
constexpr std::string_view log_target = "lumbrel_core::share::version";
}  // namespace

using blocking::run_blocking_held;

RecordSlot record_slot_of(const store::OwnedCoffer& coffer) {
  return RecordSlot{coffer.latest_record, coffer.last_signed_seq};
}

asio::awaitable<std::expected<PublishedVersion, ShareError>> build_version(SharedManifest manifest,
                                                                           const PassContext& context,
                                                                           RecordSlot& slot, std::uint64_t reused) {
  auto encoded = manifest::encode_manifest(*manifest);
  if (!encoded) co_return std::unexpected(ShareError(ShareError::Manifest{std::move(encoded.error())}));
  // Readers refuse a larger manifest blob: such a version would reach none of them.
  const std::uint64_t blob_size = blob::encrypted_size(*context.cipher, encoded->size());
  // The size follows from the encoded length alone, so an oversized manifest is refused before it
  // costs any encryption.
  if (blob_size > manifest::manifest_blob_cap) {
    co_return std::unexpected(ShareError(ShareError::ManifestTooLarge{manifest->entries.size(), blob_size}));
  }

  // The closure owns the encoded bytes and moves them on, so it can run only once; `encoded` must
  // not be read after this.
  auto make = [bytes = std::move(*encoded), cipher = context.cipher]() mutable {
    return make_manifest_blob(std::move(bytes), std::move(cipher));
  };
  auto blob = co_await run_blocking_held(context.work, std::move(make));
  if (!blob) co_return std::unexpected(std::move(blob.error()));

  // The bytes go to the write and come back for the publisher: a large
  // tree's blob is held once, not twice.
  auto write = [folder = context.publisher->cache_folder(), bytes = std::move(blob->bytes)]() mutable {
    return latest::store_latest_manifest(std::move(folder), std::move(bytes));
  };
  auto written = co_await run_blocking_held(context.work, std::move(write));
  if (!written) co_return std::unexpected(std::move(written.error()));
  blob->bytes = std::move(*written);

  const bool partial = manifest->partial;
  SignedManifestRecord record;
  bool new_version = false;
  // This comes before the check for an exhausted seq, so an unchanged manifest can still be served
  // when no number is left.
  if (slot.record && slot.record->record.manifest_hash == blob->hash) {
    record = *slot.record;
  } else {
    // Without this check, adding one to the maximum would wrap to 0 and the new seq could fall
    // below earlier ones.
    if (slot.last_signed_seq == std::numeric_limits<std::uint64_t>::max()) {
      co_return std::unexpected(ShareError(ShareError::SeqExhausted{}));
    }
    // The clock sets the seq unless that would not be an increase: last 10 at time 5,000 gives
    // 5,000, last 5,000 at time 10 gives 5,001.
    const std::uint64_t seq = std::max(slot.last_signed_seq + 1, context.clock->now_ms());
    record = manifest::sign_manifest_record(*context.signing_key, seq, blob->hash);
    // The closure takes a copy of the record, since the slot and the publisher need it afterwards.
    auto save = [store = context.store, record, partial]() mutable {
      return store_signed_record(std::move(store), std::move(record), partial);
    };
    if (auto saved = co_await run_blocking_held(context.work, std::move(save)); !saved) {
      co_return std::unexpected(ShareError(std::move(saved.error())));
    }
    // Updated before serving: if the publisher then refuses, the slot already matches the
    // database.
    slot.last_signed_seq = seq;
    slot.record = record;
    new_version = true;
  }

  auto served = co_await context.publisher->serve_version(std::move(blob->bytes), std::move(manifest), record);
  if (!served) co_return std::unexpected(ShareError(ShareError::Transport{std::move(served.error())}));

  // `manifest` has been moved away, so the logged values come from the manifest the publisher
  // answered.
  LOG_INFO(log_target, "published coffer",
           {{"seq", record.record.seq},
            {"new_version", new_version},
            {"partial", (*served)->partial},
            {"reused", reused},
            {"files", (*served)->entries.size()}});
  co_return PublishedVersion{std::move(*served), blob->hash, record.record.seq, record, reused, new_version};
}

}  // namespace lumbrel_core::share::version
