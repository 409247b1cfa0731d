/*
 * Gathers the hashes that must survive a collection. Tags and then temp tags are listed into one
 * deduplicated root set, and only after both listings succeed does each root enter the caller's
 * live set, followed by the children of a hash-sequence root. A failed listing therefore leaves
 * the live set untouched, while a failed child read is only reported as a warning event.
 */
#include <cstring>
#include <unordered_set>

#include "quay-blobs/api/tags.hpp"
#include "quay-blobs/store/gc/gc.hpp"

namespace quay_blobs::store::gc {

using protocol::BlobFormat;
using protocol::HashAndFormat;

namespace {

// The format is part of the key, so one hash tagged under two formats gives two roots, and its
// hash-sequence form is still expanded.
struct RootHash {
  std::size_t operator()(const HashAndFormat& v) const noexcept {
    return std::hash<Hash>()(v.hash) ^ static_cast<std::size_t>(v.format);
  }
};

void note(const GcEventSink& events, std::string text) { events(gc_event::Note{std::move(text)}); }

}  // namespace

// `live` is a reference held across suspensions, so it must outlive the coroutine. It is added to,
// never cleared.
asio::awaitable<std::expected<void, BlobApiError>> gc_mark(BlobStoreClient client, LiveSet& live, GcEventSink events) {
  std::unordered_set<HashAndFormat, RootHash> roots;
  note(events, "traversing tags");
  protocol::ListTagsRequest every_tag = protocol::ListTagsRequest::all();
  auto tags = co_await api::tags_list(client, std::move(every_tag));
  if (!tags) co_return std::unexpected(tags.error().into_api_error());
  for (auto& item : *tags) {
    // An unreadable tag ends the mark: its roots reach the live set only below.
    if (!item) co_return std::unexpected(std::move(item.error()));
    const HashAndFormat root = item->hash_and_format();
    note(events, "adding root " + item->name.debug() + " " + root.debug());
    roots.insert(root);
  }

  note(events, "traversing temp roots");
  auto temp = co_await api::tags_list_temp_tags(client);
  if (!temp) co_return std::unexpected(temp.error().into_api_error());
  for (const HashAndFormat& root : *temp) {
    note(events, "adding temp root " + root.debug());
    roots.insert(root);
  }

  for (const HashAndFormat& root : roots) {
    live.insert(root.hash);
    if (root.format != BlobFormat::HashSeq) continue;
    // One level only: the children are kept, not read in turn.
    api::HashSeqStream children = api::read_hash_seq_blob(client, root.hash);
    // Only an empty optional ends the loop; an error item does not.
    for (;;) {
      std::optional<api::HashSeqItem> child = co_await children.next();
      if (!child) break;
      if (*child) {
        live.insert((*child)->hash);
      } else {
        events(gc_event::Warning{"error while traversing hashseq: " + child->error().debug(),
                                 std::nullopt});
      }
    }
  }

  // Counts distinct hashes: a sequence root with two children, one of them also tagged, adds
  // three.
  note(events, "gc mark done. found " + std::to_string(live.size()) + " live blobs");
  co_return std::expected<void, BlobApiError>();
}

}  // namespace quay_blobs::store::gc
