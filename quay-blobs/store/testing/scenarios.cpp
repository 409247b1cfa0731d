/*
 * Checks the behaviour that different blob stores share, from import progress and tags to exports,
 * observing and deleting. run_scenario takes a store from the factory and awaits one entry of the
 * table in shared_scenarios, so a coroutine here runs only when it is listed there. Expected
 * hashes and bytes are computed from local pattern data, and the store's answers are compared with
 * them. EXPECT macros record a failure and go on, and a coroutine cannot use GoogleTest's ASSERT
 * macros, which return plainly, so results are tested again with an `if` before use.
 */
#include "quay-blobs/store/testing/scenarios.hpp"

#include <algorithm>
#include <fstream>

#include "platform/fs/testing/temp_dir.hpp"
#include "platform/runtime/time.hpp"
#include "quay-blobs/api/tags.hpp"
#include "quay-blobs/store/testing/store_testing.hpp"

namespace quay_blobs::store::testing {

namespace {

using protocol::BlobFormat;
using protocol::HashAndFormat;
using protocol::Tag;
namespace ep = protocol::export_progress;
namespace er = protocol::export_ranges;
using platform::error::IoErrorKind;

// Requests are always named before they go into a co_await: GCC 12
// mishandles aggregate temporaries there.

// Whether a store reports its outboard's progress while hashing is its own
// affair; what the stores share is the rest of the sequence.
std::vector<std::string> shared_shape(const std::vector<protocol::ImportProgressItem>& items) {
  std::vector<std::string> out;
  for (auto& step : progress_shape(items)) {
    if (!step.starts_with("OutboardProgress(")) out.push_back(std::move(step));
  }
  return out;
}

asio::awaitable<void> import_status_and_export(BlobStoreClient client, std::filesystem::path) {
  // The sizes cover the empty blob, a single byte, one byte more than sixteen chunks of 1024 bytes
  // (16 * 1024 + 1 = 16385) and a blob of 98 chunks whose last is partly filled.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{16385}, std::size_t{100000}}) {
    const Bytes data = pattern_bytes(size, 3);
    const Hash hash = Hash::of(data.span());
    // The Done item carries the import's temporary tag, so `items` keeps the blob protected until
    // this pass of the loop ends, after the exports.
    auto items = co_await import_bytes(client, data);
    EXPECT_EQ(shared_shape(items), (std::vector<std::string>{"Size(" + std::to_string(size) + ")", "CopyDone", "Done"}));
    EXPECT_EQ(done_hash(items), hash);
    // The empty blob is served without being stored, and the stores differ
    // on what its status says (the file store keeps no row for it).
    protocol::BlobStatusRequest status_request{hash};
    auto status = co_await client.rpc(std::move(status_request));
    if (size != 0) {
      EXPECT_TRUE(status && std::holds_alternative<protocol::blob_status::Complete>(*status));
      if (status && std::holds_alternative<protocol::blob_status::Complete>(*status)) {
        EXPECT_EQ(std::get<protocol::blob_status::Complete>(*status).size, size);
      }
    }
    // Chunks 1 and 2 are bytes 1024 to 3072, past the end of the two smallest blobs, and chunk
    // 1000 would start at byte 1024000, past the end of all four. The ranges go uncut to the
    // export, the verifier and selected_bytes, so all three must agree on what a range beyond the
    // end selects.
    for (const ChunkRanges& ranges : {ChunkRanges::all(), ChunkRanges::range(1, 3), ChunkRanges::from(1000)}) {
      auto exported = co_await export_bao(client, hash, ranges);
      auto verified = verify_export(hash, ranges, exported);
      EXPECT_TRUE(verified) << (verified ? "" : verified.error()) << " size " << size;
      if (verified) {
        EXPECT_EQ(verified->size, size);
        EXPECT_EQ(joined(*verified), selected_bytes(data, ranges));
      }
    }
  }
}

asio::awaitable<void> tags_in_byte_order(BlobStoreClient client, std::filesystem::path) {
  const HashAndFormat raw{Hash::of(std::span<const std::uint8_t>()), BlobFormat::Raw};
  const HashAndFormat seq{Hash::of(pattern_bytes(32).span()), BlobFormat::HashSeq};
  for (const char* name : {"c", "bz", "a", "b"}) {
    protocol::SetTagRequest set{Tag(name), std::string_view(name) == "bz" ? seq : raw};
    auto r = co_await client.rpc(std::move(set));
    EXPECT_TRUE(r && *r);
  }
  auto names = [](const std::vector<std::expected<protocol::TagInfo, protocol::BlobApiError>>& list) {
    std::vector<std::string> out;
    for (const auto& t : list) out.push_back(t ? t->name.bytes() : "error");
    return out;
  };
  struct ListCase {
    protocol::ListTagsRequest request;
    std::vector<std::string> want;
  };
  // Going by the wanted lists, the first flag admits HashSeq tags and the second Raw ones. The
  // lower bound is included and the upper one is not: from "b" to "c" gives "b" and "bz", and from
  // "b" to "b" gives nothing. With both flags off the list is empty, not an error.
  const std::vector<ListCase> cases = {
      {protocol::ListTagsRequest::all(), {"a", "b", "bz", "c"}},
      {{true, true, Tag("b"), Tag("c")}, {"b", "bz"}},
      {{true, true, Tag("b"), Tag("b")}, {}},
      {{false, true, std::nullopt, std::nullopt}, {"a", "b", "c"}},
      {{true, false, std::nullopt, std::nullopt}, {"bz"}},
      {{false, false, std::nullopt, std::nullopt}, {}},
  };
  for (const auto& c : cases) {
    auto request = c.request;
    auto listed = co_await api::tags_list(client, std::move(request));
    EXPECT_TRUE(listed);
    if (listed) {
      EXPECT_EQ(names(*listed), c.want);
    }
  }
  // A rename onto an existing name replaces its value; a missing one is refused.
  protocol::RenameTagRequest rename{Tag("bz"), Tag("a")};
  auto renamed = co_await client.rpc(std::move(rename));
  EXPECT_TRUE(renamed && *renamed);
  protocol::RenameTagRequest missing{Tag("nope"), Tag("x")};
  auto refused = co_await client.rpc(std::move(missing));
  EXPECT_TRUE(refused && !*refused);
  if (refused && !*refused) {
    EXPECT_EQ(refused->error().io_error().kind(), IoErrorKind::NotFound);
    EXPECT_TRUE(refused->error().io_error().message().starts_with("tag not found"));
  }
  auto all = protocol::ListTagsRequest::all();
  auto after = co_await api::tags_list(client, std::move(all));
  EXPECT_TRUE(after);
  if (after) {
    EXPECT_EQ(names(*after), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(after->front()->format, BlobFormat::HashSeq);
  }
  // Two automatic names never collide.
  auto first = co_await api::tags_create(client, raw);
  auto second = co_await api::tags_create(client, raw);
  EXPECT_TRUE(first && second && *first != *second);
  if (first) {
    EXPECT_TRUE(first->bytes().starts_with("auto-"));
  }
  protocol::DeleteTagsRequest del{std::nullopt, std::nullopt};
  auto deleted = co_await client.rpc(std::move(del));
  // Without bounds the delete takes every tag and gives their number: "a", "b" and "c" after the
  // rename plus the two automatic ones make 5. `*deleted` is the store's own result and
  // `**deleted` the count.
  EXPECT_TRUE(deleted && *deleted && **deleted == 5u);
  auto none = protocol::ListTagsRequest::all();
  auto empty = co_await api::tags_list(client, std::move(none));
  EXPECT_TRUE(empty && empty->empty());
}

asio::awaitable<void> temp_tags_and_batches(BlobStoreClient client, std::filesystem::path) {
  const HashAndFormat value{Hash::of(pattern_bytes(10).span()), BlobFormat::Raw};
  protocol::CreateTempTagRequest create{0, value};
  auto tag = co_await client.rpc(std::move(create));
  EXPECT_TRUE(tag);
  auto listed = co_await api::tags_list_temp_tags(client);
  EXPECT_TRUE(listed && std::count(listed->begin(), listed->end(), value) == 1);

  // A batch's scope protects what is tagged in it until the batch ends.
  std::vector<protocol::Scope> scopes;
  for (int i = 0; i < 2; ++i) {
    auto [reply_tx, reply_rx] = platform::runtime::oneshot::channel<protocol::Scope>();
    auto [updates_tx, updates_rx] = platform::runtime::mpsc::channel<protocol::BatchMessage>(8);
    // Building the message by hand leaves the scenario with the two channel ends it needs: the
    // reply brings the scope's number, and the open updates sender keeps the batch running.
    api::StoreMessage open(api::BatchMsg{protocol::BatchRequest{}, std::move(reply_tx), std::move(updates_rx), {}});
    const bool sent = co_await client.send(std::move(open));
    EXPECT_TRUE(sent);
    auto scope = co_await reply_rx.recv();
    EXPECT_TRUE(scope);
    if (!scope) co_return;
    scopes.push_back(*scope);
    const HashAndFormat in_batch{Hash::of(pattern_bytes(20 + i).span()), BlobFormat::HashSeq};
    protocol::CreateTempTagRequest batch_tag{*scope, in_batch};
    auto held = co_await client.rpc(std::move(batch_tag));
    EXPECT_TRUE(held);
    auto during = co_await api::tags_list_temp_tags(client);
    EXPECT_TRUE(during && std::count(during->begin(), during->end(), in_batch) == 1);
    // Closing the update stream ends the batch and its scope.
    { auto closing = std::move(updates_tx); }
    bool gone = false;
    // The store sees the closed stream in its own time, so the list is polled, up to 200 times
    // with 5 ms between, which allows at least a second. `held` is still alive during the polling,
    // so it is the end of the batch, not the loss of the tag, that must take the value off the
    // list.
    for (int attempt = 0; attempt < 200 && !gone; ++attempt) {
      protocol::WaitIdleRequest idle;
      (void)co_await client.rpc(std::move(idle));
      auto after = co_await api::tags_list_temp_tags(client);
      gone = after && std::count(after->begin(), after->end(), in_batch) == 0;
      if (!gone) co_await platform::runtime::sleep(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(gone);
  }
  EXPECT_EQ(scopes.size(), 2u);
  if (scopes.size() == 2) {
    // Scope 0 is used outside batches, as in the first request above, so a batch must get a higher
    // number, and a later batch a higher one still.
    EXPECT_GT(scopes[0], 0u);
    EXPECT_GT(scopes[1], scopes[0]);
  }
}

asio::awaitable<void> delete_after_protection_cleared(BlobStoreClient client, std::filesystem::path) {
  const Bytes data = pattern_bytes(5000, 7);
  const Hash hash = Hash::of(data.span());
  auto items = co_await import_bytes(client, data);
  EXPECT_EQ(done_hash(items), hash);
  items.clear();  // the temporary tag goes
  // Both holds on the blob are given up before the delete: the temporary tag above, then the
  // store's protected set. The status is asked afterwards to see that the blob is really gone.
  auto cleared = co_await api::blobs_clear_protected(client);
  EXPECT_TRUE(cleared);
  std::vector<Hash> hashes{hash};
  auto deleted = co_await api::blobs_delete(client, std::move(hashes));
  EXPECT_TRUE(deleted);
  protocol::BlobStatusRequest status_request{hash};
  auto status = co_await client.rpc(std::move(status_request));
  EXPECT_TRUE(status && std::holds_alternative<protocol::blob_status::NotFound>(*status));
}

asio::awaitable<void> export_byte_ranges(BlobStoreClient client, std::filesystem::path) {
  const Bytes data = pattern_bytes(3000, 9);
  const Hash hash = Hash::of(data.span());
  auto items = co_await import_bytes(client, data);
  EXPECT_EQ(done_hash(items), hash);
  struct Case {
    protocol::ByteRanges ranges;
    std::vector<std::pair<std::uint64_t, std::size_t>> pieces;
  };
  // Pieces are (offset, length), clipped to the asked bytes and at most 1024 long: 0 to 2500 gives
  // 1024 + 1024 + 452. Bytes 100 to 200 are not widened to their chunk, and the open range from
  // 2990 ends at 3000. A range wholly past the end gives one empty piece at the blob's size, not
  // an empty stream.
  const std::vector<Case> cases = {
      {protocol::ByteRanges::range(0, 2500), {{0, 1024}, {1024, 1024}, {2048, 452}}},
      {protocol::ByteRanges::range(100, 200) | protocol::ByteRanges::from(2990), {{100, 100}, {2990, 10}}},
      {protocol::ByteRanges::from(5000), {{3000, 0}}},
  };
  for (const auto& c : cases) {
    protocol::ExportRangesRequest request{hash, c.ranges};
    auto rx = co_await client.server_streaming(std::move(request), api::reply_capacity);
    EXPECT_TRUE(rx);
    if (!rx) co_return;
    auto got = co_await drain(std::move(*rx));
    std::vector<std::pair<std::uint64_t, std::size_t>> pieces;
    for (const auto& item : got) {
      const auto* d = std::get_if<er::Data>(&item);
      EXPECT_TRUE(d != nullptr);
      if (d == nullptr) continue;
      pieces.emplace_back(d->offset, d->data.size());
      EXPECT_TRUE(std::equal(d->data.span().begin(), d->data.span().end(), data.span().begin() + d->offset));
    }
    EXPECT_EQ(pieces, c.pieces);
  }
}

asio::awaitable<void> export_to_a_path(BlobStoreClient client, std::filesystem::path scratch) {
  const Bytes data = pattern_bytes(100000, 11);
  const Hash hash = Hash::of(data.span());
  auto items = co_await import_bytes(client, data);
  EXPECT_EQ(done_hash(items), hash);
  // The scratch folder starts empty, so the store has to create "new" and "dirs" itself.
  const auto target = scratch / "new" / "dirs" / "out.bin";
  protocol::ExportPathRequest request{hash, protocol::ImportMode::Copy, target};
  auto call = api::blobs_export_path(client, std::move(request));
  auto size = co_await api::export_path_progress_finish(std::move(call));
  EXPECT_TRUE(size && *size == 100000u);
  std::ifstream in(target, std::ios::binary);
  std::vector<std::uint8_t> back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(back.size() == data.size() && std::equal(back.begin(), back.end(), data.span().begin()));

  protocol::ExportPathRequest relative{hash, protocol::ImportMode::TryReference, "relative/out.bin"};
  auto rx = co_await client.server_streaming(std::move(relative), api::reply_capacity);
  EXPECT_TRUE(rx);
  if (!rx) co_return;
  auto refused = co_await drain(std::move(*rx));
  EXPECT_EQ(refused.size(), 1u);
  if (!refused.empty()) {
    const auto* e = std::get_if<ep::Error>(&refused.front());
    EXPECT_TRUE(e != nullptr && e->error.message() == "path is not absolute");
  }
}

asio::awaitable<void> observe_complete_blob(BlobStoreClient client, std::filesystem::path) {
  const Bytes data = pattern_bytes(40000, 13);
  const Hash hash = Hash::of(data.span());
  auto items = co_await import_bytes(client, data);
  EXPECT_EQ(done_hash(items), hash);
  auto call = api::blobs_observe(client, hash);
  auto first = co_await api::observe_progress_wait(std::move(call));
  EXPECT_TRUE(first);
  if (first) {
    EXPECT_EQ(*first, protocol::Bitfield::complete(40000));
  }
}

asio::awaitable<void> import_a_byte_stream(BlobStoreClient client, std::filesystem::path) {
  // All updates are sent before any reply is read. The three chunks and the End fit in the
  // channel's 8 places, so these sends do not depend on the store having taken the earlier ones.
  auto [updates_tx, updates_rx] = platform::runtime::mpsc::channel<protocol::ByteStreamUpdate>(8);
  auto [reply_tx, reply_rx] = platform::runtime::mpsc::channel<protocol::ImportProgressItem>(32);
  api::StoreMessage message(api::ImportByteStreamMsg{protocol::ImportByteStreamRequest{BlobFormat::Raw, 0},
                                                     std::move(reply_tx), std::move(updates_rx), {}});
  const bool sent = co_await client.send(std::move(message));
  EXPECT_TRUE(sent);
  std::vector<std::uint8_t> all;
  for (const std::size_t n : {std::size_t{3}, std::size_t{0}, std::size_t{5}}) {
    const Bytes piece = pattern_bytes(n, static_cast<std::uint8_t>(n));
    all.insert(all.end(), piece.span().begin(), piece.span().end());
    protocol::ByteStreamUpdate chunk(protocol::byte_stream::Chunk{piece});
    (void)co_await updates_tx.send(std::move(chunk));
  }
  // `updates_tx` stays open until the scenario ends, so End, not a closed channel, is what tells
  // the store that the data is whole. Without it the drain below could wait forever.
  protocol::ByteStreamUpdate end(protocol::byte_stream::End{});
  (void)co_await updates_tx.send(std::move(end));
  auto items = co_await drain(std::move(reply_rx));
  // CopyProgress gives the running total after each chunk: 3, then 3 + 0 = 3 for the empty chunk,
  // which is still reported, then 3 + 5 = 8. The size comes after them, as only End settles it.
  EXPECT_EQ(shared_shape(items), (std::vector<std::string>{"CopyProgress(3)", "CopyProgress(3)", "CopyProgress(8)",
                                                             "Size(8)", "CopyDone", "Done"}));
  EXPECT_EQ(done_hash(items), Hash::of(all));
}

asio::awaitable<void> import_a_file(BlobStoreClient client, std::filesystem::path scratch) {
  const Bytes data = pattern_bytes(150000, 17);
  const auto path = scratch / "in.bin";
  {
    // The inner block closes the stream, and so flushes the file, before the store is asked to
    // read it.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  auto [reply_tx, reply_rx] = platform::runtime::mpsc::channel<protocol::ImportProgressItem>(32);
  api::StoreMessage message(api::ImportPathMsg{
      protocol::ImportPathRequest{path, protocol::ImportMode::TryReference, BlobFormat::Raw, 0}, std::move(reply_tx), {}});
  const bool sent = co_await client.send(std::move(message));
  EXPECT_TRUE(sent);
  auto items = co_await drain(std::move(reply_rx));
  EXPECT_EQ(done_hash(items), Hash::of(data.span()));
  const auto shape = shared_shape(items);
  EXPECT_TRUE(std::find(shape.begin(), shape.end(), "Size(150000)") != shape.end()) << ::testing::PrintToString(shape);
  EXPECT_TRUE(!shape.empty() && shape.back() == "Done") << ::testing::PrintToString(shape);
  protocol::BlobStatusRequest status_request{Hash::of(data.span())};
  auto status = co_await client.rpc(std::move(status_request));
  EXPECT_TRUE(status && std::holds_alternative<protocol::blob_status::Complete>(*status));
}

// A forced delete between two batches of a verified import: the import
// fails, or it succeeds and the blob is whole; either way what the store's
// status says and what its export gives agree.
asio::awaitable<void> delete_while_receiving(BlobStoreClient client, std::filesystem::path) {
  const Bytes data = pattern_bytes(100 * 1024, 9);
  const Hash hash = Hash::of(data.span());
  auto import = co_await start_bao_import(client, hash, data.size());
  auto first = verified_items(data, ChunkRanges::range(0, 16));
  auto rest = verified_items(data, ChunkRanges::from(16));
  // A parent after the first group's leaf closes its batch.
  first.push_back(std::move(rest.front()));
  // The front item has been moved into `first`; without this erase its moved-from remains would be
  // sent again with the rest.
  rest.erase(rest.begin());
  // One run, as a get hands them over.
  (void)co_await import.items.send(std::move(first));
  protocol::ObserveRequest observe_request{hash};
  auto watching = co_await client.server_streaming(std::move(observe_request), 4);
  EXPECT_TRUE(watching);
  if (!watching) co_return;
  for (;;) {
    auto seen = co_await watching->recv();
    // Nothing more is sent until the delete, so the observed ranges can go no further than chunks
    // 0 to 16, which is why an exact comparison works. The loop also leaves when the stream ends.
    if (!seen || seen->ranges == ChunkRanges::range(0, 16)) break;
  }
  { auto done_watching = std::move(*watching); }
  // A store may record the batch after its watchers see it.
  for (;;) {
    protocol::BlobStatusRequest partial_request{hash};
    auto partial = co_await client.rpc(std::move(partial_request));
    // Waiting for Partial makes the delete meet an import that already has recorded data. A failed
    // call ends the loop as well, so it does not spin on a store that no longer answers.
    if (!partial || std::holds_alternative<protocol::blob_status::Partial>(*partial)) break;
  }
  protocol::BlobDeleteRequest delete_request{{hash}, true};
  auto deleted = co_await client.rpc(std::move(delete_request));
  EXPECT_TRUE(deleted && *deleted);
  (void)co_await import.items.send(std::move(rest));
  // The sends ignore their results because the store may have ended the import on the delete and
  // closed the channel. A reply is still owed: its outer level says that one came, its inner one
  // whether the import succeeded.
  auto reply = co_await finish_bao_import(std::move(import));
  EXPECT_TRUE(reply);
  protocol::BlobStatusRequest status_request{hash};
  auto status = co_await client.rpc(std::move(status_request));
  EXPECT_TRUE(status);
  if (!status) co_return;
  const bool complete = std::holds_alternative<protocol::blob_status::Complete>(*status);
  EXPECT_TRUE(complete || std::holds_alternative<protocol::blob_status::NotFound>(*status));
  if (reply && !*reply) {
    EXPECT_FALSE(complete);
  }
  auto verified = verify_export(hash, ChunkRanges::all(), co_await export_bao(client, hash, ChunkRanges::all()));
  // For a blob that is gone, a failed export call gives an empty list and a failed stream gives no
  // Done; verify_export refuses both, so it must succeed exactly when the status was Complete.
  EXPECT_EQ(verified.has_value(), complete);
  if (verified && complete) {
    EXPECT_EQ(joined(*verified), std::vector<std::uint8_t>(data.span().begin(), data.span().end()));
  }
}

}  // namespace

// The table is built on the first call and lives until the program ends, so it is ready even when
// a test file asks for it during start-up. The names become part of GoogleTest's test names, so
// each must be unique and made of letters, digits or underscores.
const std::vector<Scenario>& shared_scenarios() {
  static const std::vector<Scenario> scenarios = {
      {"ImportStatusAndVerifiedExport", import_status_and_export},
      {"TagsInByteOrder", tags_in_byte_order},
      {"TempTagsAndBatches", temp_tags_and_batches},
      {"DeleteAfterProtectionCleared", delete_after_protection_cleared},
      {"ExportByteRanges", export_byte_ranges},
      {"ExportToAPath", export_to_a_path},
      {"ObserveCompleteBlob", observe_complete_blob},
      {"ImportAByteStream", import_a_byte_stream},
      {"ImportAFile", import_a_file},
      {"DeleteWhileReceiving", delete_while_receiving},
  };
  return scenarios;
}

void run_scenario(const Scenario& scenario, platform::runtime::Runtime& runtime, const StoreFactory& factory) {
  platform::fs::testing::TempDir scratch;
  const std::filesystem::path folder = scratch.path();
  // The lambda captures nothing: a coroutine copies its parameters into its frame but would reach
  // captures through the lambda object. The two references hold because block_on waits for the
  // end. `store` goes with the coroutine, before `scratch` removes the folder.
  runtime.block_on([](const Scenario& s, const StoreFactory& f, std::filesystem::path dir) -> asio::awaitable<void> {
    StoreUnderTest store = co_await f();
    co_await s.run(store.client, std::move(dir));
  }(scenario, factory, folder));
}

std::string scenario_name(const ::testing::TestParamInfo<Scenario>& info) { return info.param.name; }

}  // namespace quay_blobs::store::testing
