#include "quay-blobs/api/testing/fake_store.hpp"

#include "platform/error/overloaded.hpp"

namespace quay_blobs::api::testing {

using platform::error::IoError;
using platform::error::IoErrorKind;
using platform::error::overloaded;

Hash hash_of(std::uint8_t seed) {
  std::array<std::uint8_t, 32> b{};
  b.fill(seed);
  b[31] = static_cast<std::uint8_t>(seed ^ 0x5A);
  return Hash(b);
}

Bytes hash_seq_bytes(const std::vector<Hash>& hashes) {
  std::vector<std::uint8_t> out;
  for (const Hash& h : hashes) out.insert(out.end(), h.as_bytes().begin(), h.as_bytes().end());
  return Bytes(std::move(out));
}

std::size_t FakeStore::count(std::string_view prefix) const {
  std::size_t n = 0;
  for (const auto& r : requests) n += r.starts_with(prefix) ? 1 : 0;
  return n;
}

BlobStoreClient FakeStore::start(asio::io_context& ctx, std::size_t capacity) {
  auto [client, rx] = local_store_channel(capacity);
  asio::co_spawn(ctx, run(std::move(rx)), asio::detached);
  return client;
}

asio::awaitable<void> FakeStore::run(channel::Receiver<StoreMessage> rx) {
  while (true) {
    auto msg = co_await rx.recv();
    if (!msg) break;
    requests.push_back(request_debug(message_request(*msg)));
    if (before && before(*this, *msg)) continue;
    auto handle = overloaded{
            [&](ClearProtectedMsg& m) -> asio::awaitable<void> {
              if (fail_clear_protected) {
                m.reply.send(std::unexpected(BlobApiError::io(IoErrorKind::Other, "cannot clear")));
              } else {
                protected_hashes.clear();
                m.reply.send({});
              }
              co_return;
            },
            [&](ListTagsMsg& m) -> asio::awaitable<void> {
              std::vector<std::expected<TagInfo, BlobApiError>> out;
              for (const auto& [name, v] : tags) {
                if (tag_list_error_at && out.size() == *tag_list_error_at) {
                  out.push_back(std::unexpected(BlobApiError::io(IoErrorKind::Other, "tag table unreadable")));
                }
                const bool keep = v.format == BlobFormat::Raw ? m.request.raw : m.request.hash_seq;
                if (keep) out.push_back(TagInfo{name, v.hash, v.format});
              }
              m.reply.send(std::move(out));
              co_return;
            },
            [&](ListTempTagsMsg& m) -> asio::awaitable<void> {
              m.reply.send(temp_tags);
              co_return;
            },
            [&](ExportBaoMsg& m) -> asio::awaitable<void> {
              auto it = blobs.find(m.request.hash);
              if (it == blobs.end()) {
                co_await m.reply.send(export_bao::Error{IoError(IoErrorKind::NotFound, "hash not found")});
                co_return;
              }
              co_await m.reply.send(export_bao::Size{it->second.size()});
              // Leaves of one chunk group (16 KiB) each.
              const std::size_t group = 16384;
              for (std::size_t off = 0; off < it->second.size() || off == 0; off += group) {
                const std::size_t len = std::min(group, it->second.size() - off);
                auto refused = co_await m.reply.send(export_bao::Leaf{off, it->second.slice(off, len)});
                if (refused) co_return;
                if (it->second.size() == 0) break;
              }
              co_await m.reply.send(export_bao::Done{});
            },
            [&](ListMsg& m) -> asio::awaitable<void> {
              std::vector<Hash> snapshot;
              for (const auto& [h, b] : blobs) snapshot.push_back(h);
              std::size_t sent = 0;
              for (const Hash& h : snapshot) {
                if (list_error_after && sent == *list_error_after) {
                  co_await m.reply.send(std::unexpected(IoError(IoErrorKind::Other, "listing broke")));
                  co_return;
                }
                auto refused = co_await m.reply.send(h);
                if (refused) co_return;
                ++sent;
              }
            },
            [&](BlobDeleteMsg& m) -> asio::awaitable<void> {
              deletes.push_back(m.request);
              for (const Hash& h : m.request.hashes) {
                if (!m.request.force && protected_hashes.contains(h)) continue;
                blobs.erase(h);
              }
              m.reply.send({});
              co_return;
            },
            [&](SyncDbMsg& m) -> asio::awaitable<void> {
              if (fail_sync) {
                m.reply.send(std::unexpected(BlobApiError::io(IoErrorKind::Other, "disk full")));
              } else {
                m.reply.send({});
              }
              co_return;
            },
            [&](CreateTagMsg& m) -> asio::awaitable<void> {
              const Tag name("auto-" + std::to_string(tags.size()));
              tags[name] = m.request.value;
              m.reply.send(name);
              co_return;
            },
            [&](auto&) -> asio::awaitable<void> { co_return; },
        };
    auto step = std::visit(handle, *msg);
    co_await std::move(step);
  }
}

}  // namespace quay_blobs::api::testing
