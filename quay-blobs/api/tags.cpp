/*
 * Sends tag requests through the store client, tracing each before it goes out, and builds the
 * time part of automatic tag names. Adding with a tag chains the steps: it follows the add's
 * progress to the end, takes over the temporary tag, and asks the store for a lasting one.
 */
#include "quay-blobs/api/tags.hpp"

#include <cstdio>

#include "platform/log/log.hpp"

namespace quay_blobs::api {

namespace {

template <class R>
void trace_tag_request(const R& request) {
  LOG_TRACE(tags_log_target, request_debug(request));
}

}  // namespace

asio::awaitable<std::expected<std::vector<std::expected<TagInfo, error::BlobApiError>>, StoreRpcError>> tags_list(
    BlobStoreClient client, ListTagsRequest request) {
  // Traced first, because the call below moves the request away.
  trace_tag_request(request);
  co_return co_await client.rpc(std::move(request));
}

asio::awaitable<std::expected<std::vector<HashAndFormat>, StoreRpcError>> tags_list_temp_tags(BlobStoreClient client) {
  ListTempTagsRequest request;
  trace_tag_request(request);
  co_return co_await client.rpc(request);
}

asio::awaitable<std::expected<Tag, StoreRpcError>> tags_create(BlobStoreClient client, HashAndFormat value) {
  CreateTagRequest request{value};
  trace_tag_request(request);
  // The reply is itself an expected, so a failed call and a store's refusal arrive as two layers;
  // flatten makes one of them.
  co_return flatten<Tag>(co_await client.rpc(std::move(request)));
}

asio::awaitable<std::expected<TagInfo, StoreRpcError>> add_progress_with_tag(AddProgress add) {
  const BlobStoreClient client = add.client();
  // Outside the loop so that it outlives the item that carried it.
  std::optional<TempTag> temp;
  while (true) {
    auto item = co_await add.next();
    if (!item) break;
    if (auto* done = std::get_if<import_progress::Done>(&*item)) {
      temp.emplace(std::move(done->tag));
      break;
    }
    if (auto* e = std::get_if<import_progress::Error>(&*item)) {
      co_return std::unexpected(StoreRpcError::from(std::move(e->error)));
    }
  }
  // The stream ended with neither Done nor Error.
  if (!temp) co_return std::unexpected(StoreRpcError::unexpected_end_of_stream());
  // Copied out, as the result still needs the hash and format after the reset.
  const HashAndFormat value = temp->hash_and_format();
  auto tag = co_await tags_create(client, value);
  // Released whatever the answer: the tag, if made, protects the blob now.
  temp.reset();
  if (!tag) co_return std::unexpected(std::move(tag.error()));
  co_return TagInfo{std::move(*tag), value.hash, value.format};
}

std::string auto_tag_base(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  // floor, not a cast, so a time before 1970 still lands in its own day: -1 ms becomes
  // 23:59:59.999 of 1969-12-31.
  const auto ms_total = floor<milliseconds>(now.time_since_epoch()).count();
  const auto day = floor<days>(sys_time<milliseconds>(milliseconds(ms_total)));
  const year_month_day ymd(day);
  const auto in_day = ms_total - duration_cast<milliseconds>(day.time_since_epoch()).count();
  // 3,723,004 ms into the day gives 1, 2, 3 and 4, printed as 01:02:03.004.
  const auto h = in_day / 3'600'000;
  const auto m = in_day / 60'000 % 60;
  const auto s = in_day / 1000 % 60;
  const auto ms = in_day % 1000;
  char buf[64];
  std::snprintf(buf, sizeof buf, "auto-%04d-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), static_cast<long long>(h),
                static_cast<long long>(m), static_cast<long long>(s), static_cast<long long>(ms));
  return buf;
}

}  // namespace quay_blobs::api
