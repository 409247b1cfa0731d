// The tag calls of the store client (log target quay_blobs::api::tags), adding
// with a tag, and the rule that names automatic tags.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "quay-blobs/api/blobs.hpp"
#include "quay-blobs/api/client.hpp"

namespace quay_blobs::api {

inline constexpr std::string_view tags_log_target = "quay_blobs::api::tags";

// The tags between the request's bounds of the formats it selects, in name order.
asio::awaitable<std::expected<std::vector<std::expected<TagInfo, error::BlobApiError>>, StoreRpcError>> tags_list(
    BlobStoreClient client, ListTagsRequest request);
// Every pair a live temporary tag protects.
asio::awaitable<std::expected<std::vector<HashAndFormat>, StoreRpcError>> tags_list_temp_tags(BlobStoreClient client);
// A tag with a name of the store's choosing for `value`.
asio::awaitable<std::expected<Tag, StoreRpcError>> tags_create(BlobStoreClient client, HashAndFormat value);

// Waits for the add to finish, tags what was added (holding the temporary tag
// until the store has answered), then releases the temporary tag.
asio::awaitable<std::expected<TagInfo, StoreRpcError>> add_progress_with_tag(AddProgress add);

// "auto-" and the UTC time to the millisecond ("%Y-%m-%dT%H:%M:%S%.3fZ"), with
// "-1", "-2", ... when that name is taken. `taken(tag)` says whether a tag of
// that name exists.
std::string auto_tag_base(std::chrono::system_clock::time_point now);
template <class Taken>
Tag make_auto_tag_name(std::chrono::system_clock::time_point now, const Taken& taken) {
  const std::string base = auto_tag_base(now);
  for (std::uint32_t counter = 0;; ++counter) {
    Tag candidate(counter == 0 ? base : base + "-" + std::to_string(counter));
    if (!taken(candidate)) return candidate;
  }
}

}  // namespace quay_blobs::api
