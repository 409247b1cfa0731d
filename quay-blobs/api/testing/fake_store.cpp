/*
 * Plays the store's side of the command channel for tests. Starting it opens the channel and
 * spawns a loop that takes one message at a time, records its debug form, offers it to the test's
 * hook, and otherwise answers from in-memory tables. Listings and exports stream from tasks of
 * their own, each with the data as it stood when its request was taken, so a slow reader does not
 * hold up the loop. Fields on the object let a test seed data, inject failures and stop the loop.
 */
#include "quay-blobs/api/testing/fake_store.hpp"

#include <algorithm>

#include <asio/this_coro.hpp>

#include "platform/error/overloaded.hpp"

namespace quay_blobs::api::testing {

using platform::error::IoError;
using platform::error::IoErrorKind;
using platform::error::overloaded;

Hash hash_of(std::uint8_t seed) {
  std::array<std::uint8_t, 32> b{};
  // Distinct seeds give distinct hashes, and the changed last byte keeps the 32 bytes from being
  // all alike: seed 0 is 31 zero bytes and 0x5A.
  b.fill(seed);
  b[31] = static_cast<std::uint8_t>(seed ^ 0x5A);
  return Hash(b);
}

Bytes hash_seq_bytes(const std::vector<Hash>& hashes) {
  std::vector<std::uint8_t> out;
  // No header or separator, so the position alone tells which child a hash belongs to.
  for (const Hash& h : hashes) out.insert(out.end(), h.as_bytes().begin(), h.as_bytes().end());
  return Bytes(std::move(out));
}

std::size_t FakeStore::count(std::string_view prefix) const {
  return static_cast<std::size_t>(
      std::count_if(requests.begin(), requests.end(), [&](const std::string& r) { return r.starts_with(prefix); }));
}

BlobStoreClient FakeStore::start(asio::io_context& ctx, std::size_t capacity) {
  auto channel = local_store_channel(capacity);
  // The loop works on this object, which must stay in place until the loop ends; nothing is
  // handled until ctx runs.
  asio::co_spawn(ctx, run(std::move(channel.second)), asio::detached);
  return std::move(channel.first);
}

namespace {

// The streaming replies, each a task of its own that owns its message and a
// snapshot of what it sends.

// Sends one item. Every item is built as a named value first: GCC 12 copies a
// temporary argument of a coroutine called inside co_await bit by bit, which
// leaves a short string pointing into the caller's frame.
template <class T>
asio::awaitable<bool> put(ItemSender<T>& tx, T item) {
  auto r = co_await tx.send(std::move(item));
  // False when the send failed; the tasks below then stop.
  co_return r.has_value();
}

asio::awaitable<void> list_task(ListMsg m, std::vector<Hash> snapshot, std::optional<std::size_t> error_after) {
  std::size_t sent = 0;
  for (const Hash& h : snapshot) {
    // With error_after 2, two hashes go out and then the error; a count not below the number of
    // hashes never triggers it.
    if (error_after && sent == *error_after) {
      ListItem failure(std::unexpected(IoError(IoErrorKind::Other, "listing broke")));
      (void)co_await put(m.reply, std::move(failure));
      co_return;
    }
    ListItem item(h);
    const bool ok = co_await put(m.reply, std::move(item));
    if (!ok) co_return;
    ++sent;
  }
}

asio::awaitable<void> export_bao_task(ExportBaoMsg m, std::optional<Bytes> blob) {
  if (!blob) {
    ExportBaoItem missing(export_bao::Error{IoError(IoErrorKind::NotFound, "hash not found")});
    (void)co_await put(m.reply, std::move(missing));
    co_return;
  }
  ExportBaoItem size(export_bao::Size{blob->size()});
  const bool ok = co_await put(m.reply, std::move(size));
  if (!ok) co_return;
  // Leaves of one chunk group (16 KiB) each; an empty blob has one empty leaf.
  constexpr std::size_t group = 16384;
  std::size_t off = 0;
  do {
    // 40000 bytes go out as 16384, 16384 and 7232, at offsets 0, 16384 and 32768.
    const std::size_t len = std::min(group, blob->size() - off);
    ExportBaoItem leaf(export_bao::Leaf{off, blob->slice(off, len)});
    const bool sent = co_await put(m.reply, std::move(leaf));
    if (!sent) co_return;
    off += len;
  } while (off < blob->size());
  ExportBaoItem done(export_bao::Done{});
  (void)co_await put(m.reply, std::move(done));
}

template <class Task>
void spawn_task(const asio::any_io_executor& ex, Task task) {
  asio::co_spawn(ex, std::move(task), asio::detached);
}

}  // namespace

asio::awaitable<void> FakeStore::run(ItemReceiver<StoreMessage> rx) {
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    std::optional<StoreMessage> msg = co_await rx.recv();
    if (!msg) break;
    // Recorded before the hook or a task can move parts out of the message.
    requests.push_back(request_debug(message_request(*msg)));
    // True means the hook dealt with the message; what it did not move out is dropped at the end
    // of this turn, closing its channels.
    if (before && before(*this, *msg)) {
      if (stop) break;
      continue;
    }
    if (auto* list = std::get_if<ListMsg>(&*msg)) {
      std::vector<Hash> snapshot;
      for (const auto& entry : blobs) snapshot.push_back(entry.first);
      spawn_task(ex, list_task(std::move(*list), std::move(snapshot), list_error_after));
      continue;
    }
    if (auto* exp = std::get_if<ExportBaoMsg>(&*msg)) {
      auto it = blobs.find(exp->request.hash);
      std::optional<Bytes> blob;
      // Held by the task itself, so erasing the table entry later does not disturb the export.
      if (it != blobs.end()) blob = it->second;
      spawn_task(ex, export_bao_task(std::move(*exp), std::move(blob)));
      continue;
    }
    handle(*msg);
    if (stop) break;
  }
}

// Answers without awaiting, so a message's changes are complete before the next one is taken.
void FakeStore::handle(StoreMessage& msg) {
  std::visit(
      overloaded{
          [&](ClearProtectedMsg& m) {
            if (fail_clear_protected) {
              (void)m.reply.send(std::unexpected(BlobApiError::io(IoErrorKind::Other, "cannot clear")));
            } else {
              protected_hashes.clear();
              (void)m.reply.send({});
            }
          },
          [&](ListTagsMsg& m) {
            std::vector<std::expected<TagInfo, BlobApiError>> out;
            for (const auto& [name, v] : tags) {
              // Adds one error entry at that position, ahead of the filters; the list is then
              // longer, so the condition does not match again.
              if (tag_list_error_at && out.size() == *tag_list_error_at) {
                out.push_back(std::unexpected(BlobApiError::io(IoErrorKind::Other, "tag table unreadable")));
              }
              // The lower bound is included and the upper is not: from b to d lists b and c.
              if (m.request.from && name < *m.request.from) continue;
              if (m.request.to && !(name < *m.request.to)) continue;
              const bool keep = v.format == BlobFormat::Raw ? m.request.raw : m.request.hash_seq;
              if (keep) out.push_back(TagInfo{name, v.hash, v.format});
            }
            (void)m.reply.send(std::move(out));
          },
          [&](ListTempTagsMsg& m) { (void)m.reply.send(temp_tags); },
          [&](BlobDeleteMsg& m) {
            deletes.push_back(m.request);
            for (const Hash& h : m.request.hashes) {
              // A protected hash is passed over silently; the reply is still a success.
              if (!m.request.force && protected_hashes.contains(h)) continue;
              blobs.erase(h);
            }
            (void)m.reply.send({});
          },
          [&](SyncDbMsg& m) {
            if (fail_sync) {
              (void)m.reply.send(std::unexpected(BlobApiError::io(IoErrorKind::Other, "disk full")));
            } else {
              (void)m.reply.send({});
            }
          },
          [&](CreateTagMsg& m) {
            // Numbered by the tags held: with two present the new name is auto-2.
            const Tag name("auto-" + std::to_string(tags.size()));
            tags[name] = m.request.value;
            (void)m.reply.send(name);
          },
          [&](SetTagMsg& m) {
            tags[m.request.name] = m.request.value;
            (void)m.reply.send({});
          },
          // Anything else is dropped unanswered.
          [&](auto&) {},
      },
      msg);
}

}  // namespace quay_blobs::api::testing
