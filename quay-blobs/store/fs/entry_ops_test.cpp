// The entry operations seen through the store's client: imports, exports,
// verified chunks received in batches, observing and reloading.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <set>

#include "platform/blake3/blake3.hpp"
#include "platform/error/overloaded.hpp"
#include "platform/fs/testing/temp_dir.hpp"
#include "platform/log/testing/capture.hpp"
#include "platform/runtime/select.hpp"
#include "quay-blobs/store/fs/fs.hpp"
#include "quay-blobs/store/fs/util/stop_point.hpp"
#include "quay-blobs/store/testing/store_testing.hpp"

namespace quay_blobs::store::fs {
namespace {

using platform::error::IoError;
using platform::error::IoErrorKind;
using platform::error::overloaded;
using protocol::Bytes;
namespace ip = protocol::import_progress;
namespace eb = protocol::export_bao;

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed = 1) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i * 31 + seed * 7 + i / 1024) & 0xff);
  return v;
}

Hash hash_of(std::span<const std::uint8_t> data) { return Hash(platform::blake3::hash(data)); }

std::string hex_name(const Hash& h) { return h.to_hex(); }

// One line per item: "Size(5) CopyDone Outboard(0) Done".
std::string item_text(const protocol::ImportProgressItem& item) {
  return std::visit(overloaded{[](const ip::CopyProgress& p) { return "Copy(" + std::to_string(p.offset) + ")"; },
                               [](const ip::Size& s) { return "Size(" + std::to_string(s.size) + ")"; },
                               [](const ip::CopyDone&) { return std::string("CopyDone"); },
                               [](const ip::OutboardProgress& p) { return "Outboard(" + std::to_string(p.offset) + ")"; },
                               [](const ip::Done&) { return std::string("Done"); },
                               [](const ip::Error& e) { return "Error(" + e.error.message() + ")"; }},
                    item);
}

std::string item_text(const protocol::ExportProgressItem& item) {
  namespace ep = protocol::export_progress;
  return std::visit(overloaded{[](const ep::Size& s) { return "Size(" + std::to_string(s.size) + ")"; },
                               [](const ep::CopyProgress& p) { return "Copy(" + std::to_string(p.offset) + ")"; },
                               [](const ep::Done&) { return std::string("Done"); },
                               [](const ep::Error& e) { return "Error(" + e.error.message() + ")"; }},
                    item);
}

template <class T>
asio::awaitable<std::vector<T>> drain(api::ItemReceiver<T> rx) {
  std::vector<T> out;
  while (auto item = co_await rx.recv()) out.push_back(std::move(*item));
  co_return out;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : " ") + p;
  return out;
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path& p, std::span<const std::uint8_t> bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The verified items of `ranges` of `data`, as a sender would make them.
std::vector<protocol::BaoImportItem> bao_items(std::span<const std::uint8_t> data, const protocol::ChunkRanges& ranges) {
  return store::testing::verified_items(Bytes(std::vector<std::uint8_t>(data.begin(), data.end())), ranges);
}

class EntryOps : public ::testing::Test {
 protected:
  // Through a std::function: the coroutine's frame is then made out of line,
  // where g++ 12 does not mistake asio's frame allocator for a mismatch.
  void run(const std::function<asio::awaitable<void>()>& body) { runtime_.block_on(body()); }

  // A store whose clone step refuses, like most file systems here.
  asio::awaitable<std::optional<FsStore>> open(std::filesystem::path root = {}) {
    if (root.empty()) root = dir_ / "store";
    CloneFile clone = clone_;
    auto store = co_await fs_store_load(root, std::move(clone));
    EXPECT_TRUE(store);
    if (!store) co_return std::nullopt;
    co_return std::move(*store);
  }

  // The items of one streaming request, each in its text form.
  template <class R>
  static asio::awaitable<std::vector<std::string>> texts(api::BlobStoreClient c, R req) {
    auto rx = co_await c.server_streaming(std::move(req), 1024);
    std::vector<std::string> out;
    if (!rx) co_return out;
    for (const auto& item : co_await drain(std::move(*rx))) out.push_back(item_text(item));
    co_return out;
  }

  asio::awaitable<std::vector<std::string>> import_bytes(api::BlobStoreClient c, std::vector<std::uint8_t> data) {
    protocol::ImportBytes req{Bytes(std::move(data)), protocol::BlobFormat::Raw, 0};
    co_return co_await texts(std::move(c), std::move(req));
  }

  asio::awaitable<std::vector<std::string>> import_path(api::BlobStoreClient c, std::filesystem::path p,
                                                        protocol::ImportMode mode) {
    protocol::ImportPathRequest req{std::move(p), mode, protocol::BlobFormat::Raw, 0};
    co_return co_await texts(std::move(c), std::move(req));
  }

  asio::awaitable<std::vector<std::string>> export_path(api::BlobStoreClient c, const Hash& h,
                                                        std::filesystem::path target, protocol::ImportMode mode) {
    protocol::ExportPathRequest req{h, mode, std::move(target)};
    co_return co_await texts(std::move(c), std::move(req));
  }

  asio::awaitable<std::vector<protocol::ExportBaoItem>> export_bao(api::BlobStoreClient c, const Hash& h,
                                                                   protocol::ChunkRanges ranges) {
    protocol::ExportBaoRequest req{h, std::move(ranges)};
    auto rx = co_await c.server_streaming(std::move(req), 16);
    if (!rx) co_return std::vector<protocol::ExportBaoItem>{};
    co_return co_await drain(std::move(*rx));
  }

  // An import of verified items under way: its run sender and its reply.
  struct Importing {
    platform::runtime::mpsc::Sender<protocol::BaoImportRun> items;
    platform::runtime::oneshot::Receiver<protocol::UnitResult> reply;
  };
  static asio::awaitable<Importing> start_import(api::BlobStoreClient c, const Hash& h, std::uint64_t size) {
    auto [reply_tx, reply_rx] = platform::runtime::oneshot::channel<protocol::UnitResult>();
    auto [up_tx, up_rx] = platform::runtime::mpsc::channel<protocol::BaoImportRun>(8);
    api::ImportBaoMsg msg{protocol::ImportBaoRequest{h, size}, std::move(reply_tx), std::move(up_rx), {}};
    api::StoreMessage m(std::move(msg));
    EXPECT_TRUE(co_await c.send(std::move(m)));
    co_return Importing{std::move(up_tx), std::move(reply_rx)};
  }
  // Sends one item as a run of its own.
  static asio::awaitable<bool> send_one(platform::runtime::mpsc::Sender<protocol::BaoImportRun>& tx,
                                        protocol::BaoImportItem item) {
    protocol::BaoImportRun run;
    run.push_back(std::move(item));
    co_return (co_await tx.send(std::move(run))).has_value();
  }

  asio::awaitable<protocol::UnitResult> import_bao(api::BlobStoreClient c, const Hash& h, std::uint64_t size,
                                                   std::vector<protocol::BaoImportItem> items) {
    auto [up_tx, reply_rx] = co_await start_import(c, h, size);
    // In runs of five, as a get hands them over: runs cut across batches.
    for (std::size_t at = 0; at < items.size(); at += 5) {
      protocol::BaoImportRun run(std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(at)),
                                 std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(std::min(at + 5, items.size()))));
      if (!(co_await up_tx.send(std::move(run)))) break;
    }
    up_tx = {};
    auto r = co_await reply_rx.recv();
    if (!r) co_return protocol::UnitResult(std::unexpected(protocol::BlobApiError(IoError(IoErrorKind::Other, "no reply"))));
    co_return std::move(*r);
  }

  static asio::awaitable<std::optional<api::ItemReceiver<protocol::Bitfield>>> observe(api::BlobStoreClient c, const Hash& h) {
    protocol::ObserveRequest req{h};
    auto rx = co_await c.server_streaming(std::move(req), 4);
    EXPECT_TRUE(rx);
    if (!rx) co_return std::nullopt;
    co_return std::move(*rx);
  }

  asio::awaitable<std::optional<protocol::Bitfield>> observe_once(api::BlobStoreClient c, const Hash& h) {
    auto rx = co_await observe(c, h);
    if (!rx) co_return std::nullopt;
    co_return co_await rx->recv();
  }

  asio::awaitable<protocol::BlobStatus> status(api::BlobStoreClient c, const Hash& h) {
    protocol::BlobStatusRequest req{h};
    auto s = co_await c.rpc(std::move(req));
    co_return s ? *s : protocol::BlobStatus(protocol::blob_status::NotFound{});
  }

  asio::awaitable<void> shut_down(api::BlobStoreClient c) {
    protocol::ShutdownRequest req;
    (void)co_await c.rpc(std::move(req));
  }

  std::filesystem::path data_dir() const { return dir_ / "store" / "data"; }
  std::filesystem::path temp_dir() const { return dir_ / "store" / "temp"; }

  platform::fs::testing::TempDir dir_;
  platform::runtime::Runtime runtime_;
  CloneFile clone_ = [](const platform::fs::File&, const platform::fs::File&) -> std::expected<void, IoError> {
    return std::unexpected(IoError(IoErrorKind::Unsupported, "no clones here"));
  };
};

// The data of a blob as a whole-blob verified export gives it back.
std::vector<std::uint8_t> leaves_of(const std::vector<protocol::ExportBaoItem>& items) {
  std::vector<std::uint8_t> out;
  for (const auto& item : items) {
    if (const auto* l = std::get_if<eb::Leaf>(&item)) {
      if (out.size() < l->offset + l->data.size()) out.resize(l->offset + l->data.size());
      std::copy(l->data.span().begin(), l->data.span().end(), out.begin() + static_cast<std::ptrdiff_t>(l->offset));
    }
  }
  return out;
}

TEST_F(EntryOps, ImportedBytesAreStoredByTheInlineLimitsAndExportWhole) {
  struct Case {
    std::size_t size;
    std::string progress;
    bool data_file;
    bool outboard_file;
  };
  const Case cases[] = {
      {0, "Size(0) CopyDone Done", false, false},
      {16384, "Size(16384) CopyDone Done", false, false},
      {16385, "Size(16385) CopyDone Outboard(0) Outboard(16384) Done", true, false},
      {4210688, "", true, false},  // 257 groups: 16,384 outboard bytes, still in the database
      {4210689, "", true, true},   // 258 groups: the outboard gets its file
  };
  run([&]() -> asio::awaitable<void> {
    auto store = co_await open();
    if (!store) co_return;
    auto c = store->client();
    for (const auto& k : cases) {
      const auto data = pattern(k.size);
      const Hash h = hash_of(data);
      const auto items = co_await import_bytes(c, data);
      if (!k.progress.empty()) {
        EXPECT_EQ(join(items), k.progress) << k.size;
      } else {
        EXPECT_EQ(items.size(), 3 + (k.size + 16383) / 16384);
        EXPECT_EQ(items.back(), "Done");
      }
      EXPECT_EQ(std::filesystem::exists(data_dir() / (hex_name(h) + ".data")), k.data_file);
      EXPECT_EQ(std::filesystem::exists(data_dir() / (hex_name(h) + ".obao4")), k.outboard_file);
      if (k.outboard_file) {
        EXPECT_EQ(std::filesystem::file_size(data_dir() / (hex_name(h) + ".obao4")), 16448u);
      }
      const auto st = co_await status(c, h);
      if (k.size > 0) {
        const auto* complete = std::get_if<protocol::blob_status::Complete>(&st);
        EXPECT_TRUE(complete && complete->size == k.size);
      }
      const auto exported = co_await export_bao(c, h, protocol::ChunkRanges::all());
      EXPECT_TRUE(!exported.empty() && std::holds_alternative<eb::Done>(exported.back()));
      EXPECT_EQ(leaves_of(exported), data);
    }
    EXPECT_TRUE(std::filesystem::is_empty(temp_dir()));
  });
}

TEST_F(EntryOps, ByteStreamsGoToDiskPastTheLimitAndFailWithoutTheirEnd) {
  run([&]() -> asio::awaitable<void> {
    auto store = co_await open();
    if (!store) co_return;
    auto c = store->client();
    struct Case {
      std::vector<std::size_t> chunks;
      bool end;
      std::string progress;
    };
    const Case cases[] = {
        {{}, true, "Size(0) CopyDone Outboard(0) Done"},
        {{10000, 10000, 5000}, true,
         "Copy(10000) Copy(25000) Size(25000) CopyDone Outboard(0) Outboard(16384) Done"},
        {{100}, false, "Error()"},
    };
    for (const auto& k : cases) {
      auto [reply_tx, reply_rx] = platform::runtime::mpsc::channel<protocol::ImportProgressItem>(64);
      auto [up_tx, up_rx] = platform::runtime::mpsc::channel<protocol::ByteStreamUpdate>(8);
      api::ImportByteStreamMsg msg{protocol::ImportByteStreamRequest{}, std::move(reply_tx), std::move(up_rx), {}};
      api::StoreMessage m(std::move(msg));
      EXPECT_TRUE(co_await c.send(std::move(m)));
      std::uint8_t seed = 0;
      for (std::size_t n : k.chunks) {
        protocol::ByteStreamUpdate chunk(protocol::byte_stream::Chunk{Bytes(pattern(n, ++seed))});
        (void)co_await up_tx.send(std::move(chunk));
      }
      if (k.end) {
        protocol::ByteStreamUpdate end(protocol::byte_stream::End{});
        (void)co_await up_tx.send(std::move(end));
      }
      up_tx = {};
      std::vector<std::string> texts;
      bool eof = false;
      for (const auto& item : co_await drain(std::move(reply_rx))) {
        texts.push_back(item_text(item));
        if (const auto* e = std::get_if<ip::Error>(&item)) eof = e->error.kind() == IoErrorKind::UnexpectedEof;
      }
      EXPECT_EQ(join(texts), k.progress);
      EXPECT_EQ(eof, !k.end);
    }
  });
}

TEST_F(EntryOps, PathImportsCopyOrReferenceAndRefuseWhatIsNoFile) {
  const auto small = pattern(16384, 2);
  const auto large = pattern(16385, 3);
  const auto big = pattern(2621440, 4);
  write_file(dir_ / "small", small);
  write_file(dir_ / "large", large);
  write_file(dir_ / "big", big);
  std::filesystem::create_directory(dir_ / "folder");
  using protocol::ImportMode;
  struct Case {
    std::filesystem::path path;
    ImportMode mode;
    std::string progress;
  };
  const Case cases[] = {
      {"relative/file", ImportMode::Copy, "Error(path must be absolute)"},
      {dir_ / "folder", ImportMode::Copy, "Error(path is not a file or symlink)"},
      {dir_ / "small", ImportMode::TryReference, "Size(16384) CopyDone Outboard(0) Done"},
      {dir_ / "large", ImportMode::TryReference, "Size(16385) Outboard(0) Outboard(16384) Done"},
      {dir_ / "big", ImportMode::Copy, ""},
  };
  run([&]() -> asio::awaitable<void> {
    auto store = co_await open();
    if (!store) co_return;
    auto c = store->client();
    for (const auto& k : cases) {
      const auto items = co_await import_path(c, k.path, k.mode);
      if (!k.progress.empty()) {
        EXPECT_EQ(join(items), k.progress);
      }
    }
    // The copy without a clone moves 1 MiB pieces and offers each one.
    const auto items = co_await import_path(c, dir_ / "big", ImportMode::Copy);
    EXPECT_GE(items.size(), 5u);
    if (items.size() < 5) co_return;
    EXPECT_EQ(join({items[0], items[1], items[2], items[3], items[4]}),
              "Size(2621440) Copy(0) Copy(1048576) Copy(2097152) CopyDone");
    // The referenced file is left where it lies and named by the entry.
    const Hash large_hash = hash_of(large);
    EXPECT_FALSE(std::filesystem::exists(data_dir() / (hex_name(large_hash) + ".data")));
    EXPECT_EQ(leaves_of(co_await export_bao(c, large_hash, protocol::ChunkRanges::all())), large);
    EXPECT_TRUE(std::filesystem::exists(dir_ / "large"));
    EXPECT_EQ(read_file(data_dir() / (hex_name(hash_of(big)) + ".data")), big);
  });
}

TEST_F(EntryOps, ACloningFileSystemCopiesNothingByHand) {
  clone_ = [](const platform::fs::File& from, const platform::fs::File& to) -> std::expected<void, IoError> {
    std::vector<std::uint8_t> all(1 << 20);
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(from.fd(), all.data(), all.size(), at);
      if (n <= 0) break;
      if (::pwrite(to.fd(), all.data(), static_cast<std::size_t>(n), at) != n) break;
      at += n;
    }
    return {};
  };
  const auto big = pattern(2621440, 5);
  write_file(dir_ / "big", big);
  run([&]() -> asio::awaitable<void> {
    auto store = co_await open();
    if (!store) co_return;
    auto c = store->client();
    const auto items = co_await import_path(c, dir_ / "big", protocol::ImportMode::Copy);
    EXPECT_GE(items.size(), 2u);
    if (items.size() < 2) co_return;
    EXPECT_EQ(items[1], "CopyDone");
    const auto out = co_await export_path(c, hash_of(big), dir_ / "out" / "big", protocol::ImportMode::Copy);
    EXPECT_EQ(join(out), "Size(2621440) Done");
    EXPECT_EQ(read_file(dir_ / "out" / "big"), big);
  });
}

TEST_F(EntryOps, ExportsToPathsCopyMoveOrAddReferences) {
  const auto inline_data = pattern(1000, 6);
  const auto owned = pattern(3 * 1048576, 7);
  using protocol::ImportMode;
  run([&]() -> asio::awaitable<void> {
    auto store = co_await open();
    if (!store) co_return;
    auto c = store->client();
    (void)co_await import_bytes(c, inline_data);
    (void)co_await import_bytes(c, owned);
    const Hash hi = hash_of(inline_data);
    const Hash ho = hash_of(owned);
    const Hash empty = hash_of({});
    const auto owned_file = data_dir() / (hex_name(ho) + ".data");

    EXPECT_EQ(join(co_await export_path(c, empty, dir_ / "e" / "empty", ImportMode::TryReference)), "Size(0) Done");
    EXPECT_TRUE(read_file(dir_ / "e" / "empty").empty());
    EXPECT_EQ(join(co_await export_path(c, hi, "rel", ImportMode::Copy)), "Error(path is not absolute)");
    EXPECT_EQ(join(co_await export_path(c, hash_of(pattern(5, 9)), dir_ / "x", ImportMode::Copy)),
              "Error(no entry found)");
    EXPECT_EQ(join(co_await export_path(c, hi, dir_ / "inline", ImportMode::TryReference)), "Size(1000) Done");
    EXPECT_EQ(read_file(dir_ / "inline"), inline_data);

    EXPECT_EQ(join(co_await export_path(c, ho, dir_ / "copy", ImportMode::Copy)),
              "Size(3145728) Copy(0) Copy(1048576) Copy(2097152) Done");
    EXPECT_EQ(read_file(dir_ / "copy"), owned);

    // A target the database cannot record (not UTF-8): the file is moved,
    // the update fails, and the file goes back.
    const auto unrecordable = dir_ / std::string("bad-\xff-name");
    const auto failed = co_await export_path(c, ho, unrecordable, ImportMode::TryReference);
    EXPECT_TRUE(!failed.empty() && failed.back().starts_with("Error("));
    EXPECT_TRUE(std::filesystem::exists(owned_file));
    EXPECT_FALSE(std::filesystem::exists(unrecordable));

    EXPECT_EQ(join(co_await export_path(c, ho, dir_ / "moved", ImportMode::TryReference)), "Size(3145728) Done");
    EXPECT_FALSE(std::filesystem::exists(owned_file));
    EXPECT_EQ(read_file(dir_ / "moved"), owned);
    // Now external: one more reference is a copy, and the store serves it.
    EXPECT_EQ(join(co_await export_path(c, ho, dir_ / "again", ImportMode::TryReference)),
              "Size(3145728) Copy(0) Copy(1048576) Copy(2097152) Done");
    EXPECT_EQ(read_file(dir_ / "again"), owned);
    EXPECT_EQ(leaves_of(co_await export_bao(c, ho, protocol::ChunkRanges::all())), owned);
  });
}

// Exporting to the file a referenced entry already lies in (by its own path
// or by a hard link to it) must leave that file whole.
TEST_F(EntryOps, ExportsOntoTheReferencedFileItselfKeepItsBytes) {
  const auto data = pattern(2 * 1048576 + 7, 11);
  write_file(dir_ / "ref", data);
  std::filesystem::create_hard_link(dir_ / "ref", dir_ / "link");
  using protocol::ImportMode;
  struct Case {
    std::filesystem::path target;
    ImportMode mode;
  };
  const Case cases[] = {
      {dir_ / "ref", ImportMode::Copy},
      {dir_ / "ref", ImportMode::TryReference},
      {dir_ / "link", ImportMode::Copy},
  };
  run([&]() -> asio::awaitable<void> {
    auto store = co_await open();
    if (!store) co_return;
    auto c = store->client();
    (void)co_await import_path(c, dir_ / "ref", ImportMode::TryReference);
    const Hash h = hash_of(data);
    for (const auto& k : cases) {
      const auto out = co_await export_path(c, h, k.target, k.mode);
      EXPECT_TRUE(!out.empty() && out.back() == "Done") << k.target << ": " << join(out);
      EXPECT_EQ(read_file(dir_ / "ref"), data) << k.target;
    }
    EXPECT_EQ(leaves_of(co_await export_bao(c, h, protocol::ChunkRanges::all())), data);
  });
}

TEST_F(EntryOps, VerifiedExportsGiveChosenRangesAndCatchAFlippedByte) {
  const auto data = pattern(100 * 1024, 8);  // 7 groups, the last one short
  const Hash h = hash_of(data);
  run([&]() -> asio::awaitable<void> {
    auto store = co_await open();
    if (!store) co_return;
    auto c = store->client();
    (void)co_await import_bytes(c, data);
    struct Case {
      protocol::ChunkRanges ranges;
      std::string shape;  // S size, P parent, L(offset,len), D done
    };
    auto shape = [](const std::vector<protocol::ExportBaoItem>& items) {
      std::string out;
      for (const auto& item : items) {
        out += std::visit(overloaded{[](const eb::Size&) { return std::string("S "); },
                                     [](const eb::Parent&) { return std::string("P "); },
                                     [](const eb::Leaf& l) {
                                       return "L(" + std::to_string(l.offset) + "," + std::to_string(l.data.size()) + ") ";
                                     },
                                     [](const eb::Error& e) { return "E(" + e.error.message() + ") "; },
                                     [](const eb::Done&) { return std::string("D"); }},
                          item);
      }
      return out;
    };
    const Case cases[] = {
        {protocol::ChunkRanges(), "S D"},
        {protocol::ChunkRanges::range(16, 32), "S P P P L(16384,16384) D"},
        // Wholly past the end: the path to the last chunk, and chunk 99.
        {protocol::ChunkRanges::from(200), "S P P P P L(101376,1024) D"},
    };
    for (const auto& k : cases) {
      EXPECT_EQ(shape(co_await export_bao(c, h, k.ranges)), k.shape);
    }
    // One flipped byte in group 2 (chunks 32..47): groups 0 and 1 still go
    // out, then the error names the group's first chunk.
    const auto file = data_dir() / (hex_name(h) + ".data");
    auto bytes = read_file(file);
    bytes[2 * 16384 + 5] ^= 1;
    write_file(file, bytes);
    const auto items = co_await export_bao(c, h, protocol::ChunkRanges::all());
    EXPECT_EQ(shape(items), "S P P P L(0,16384) L(16384,16384) P E(leaf hash mismatch at chunk 32) ");
  });
}

TEST_F(EntryOps, ByteRangesArePlainPiecesOfWhatIsPresent) {
  const auto data = pattern(3000, 9);
  const auto large = pattern(100 * 1024, 10);
  run([&]() -> asio::awaitable<void> {
    auto store = co_await open();
    if (!store) co_return;
    auto c = store->client();
    (void)co_await import_bytes(c, data);
    auto ranges = [&](const Hash& h, protocol::ByteRanges r) -> asio::awaitable<std::string> {
      protocol::ExportRangesRequest req{h, std::move(r)};
      auto rx = co_await c.server_streaming(std::move(req), 16);
      std::string out;
      if (!rx) co_return out;
      for (const auto& item : co_await drain(std::move(*rx))) {
        if (const auto* d = std::get_if<protocol::export_ranges::Data>(&item)) {
          out += '(';
          out += std::to_string(d->offset);
          out += ',';
          out += std::to_string(d->data.size());
          out += ')';
        } else if (const auto* e = std::get_if<protocol::export_ranges::Error>(&item)) {
          out += "E(";
          out += e->error.message();
          out += ')';
        }
      }
      co_return out;
    };
    EXPECT_EQ(co_await ranges(hash_of(data), protocol::ByteRanges::range(1000, 2500)), "(1000,1024)(2024,476)");
    EXPECT_EQ(co_await ranges(hash_of(data), protocol::ByteRanges::from(5000)), "(3000,0)");
    // A partial blob holding only its first group.
    auto first = bao_items(large, protocol::ChunkRanges::range(0, 16));
    EXPECT_TRUE(co_await import_bao(c, hash_of(large), large.size(), std::move(first)));
    const auto text = co_await ranges(hash_of(large), protocol::ByteRanges::range(20000, 20010));
    EXPECT_TRUE(text.starts_with("E(missing range: RangeSet{19..20}")) << text;
  });
}

TEST_F(EntryOps, VerifiedChunksArriveInBatchesAndAPartialBlobReloads) {
  const auto data = pattern(200 * 1024, 11);  // 13 groups
  const Hash h = hash_of(data);
  const auto root = dir_ / "store";
  std::optional<protocol::Bitfield> partial;
  run([&]() -> asio::awaitable<void> {
    auto store = co_await open();
    if (!store) co_return;
    auto c = store->client();
    // An observer sees the unknown hash as empty, then the first batch land.
    auto watching = co_await observe(c, h);
    if (!watching) co_return;
    auto observed = co_await watching->recv();
    EXPECT_TRUE(observed && *observed == protocol::Bitfield{});
    // Two requests, the second in several batches, leave chunks 0..32 and
    // 64..80 present.
    EXPECT_TRUE(co_await import_bao(c, h, data.size(), bao_items(data, protocol::ChunkRanges::range(0, 16))));
    observed = co_await watching->recv();
    EXPECT_TRUE(observed && observed->ranges == protocol::ChunkRanges::range(0, 16));
    { auto gone = std::move(*watching); }
    auto more = bao_items(data, protocol::ChunkRanges::range(16, 32) | protocol::ChunkRanges::range(64, 80));
    EXPECT_TRUE(co_await import_bao(c, h, data.size(), std::move(more)));
    partial = co_await observe_once(c, h);
    EXPECT_TRUE(partial);
    if (!partial) co_return;
    EXPECT_EQ(partial->ranges, protocol::ChunkRanges::range(0, 32) | protocol::ChunkRanges::range(64, 80));
    EXPECT_TRUE(std::holds_alternative<protocol::blob_status::Partial>(co_await status(c, h)));
    co_await shut_down(c);
  });
  ASSERT_TRUE(partial);
  const auto bitfield_file = dir_ / "store" / "data" / (hex_name(h) + ".bitfield");
  // Saved, missing, and damaged bitfield files all give back the same bitfield.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    if (round == 1) std::filesystem::remove(bitfield_file);
    if (round == 2) {
      std::vector<std::uint8_t> junk(40, 7);
      write_file(bitfield_file, junk);
    }
    run([&]() -> asio::awaitable<void> {
      auto store = co_await open(root);
      if (!store) co_return;
      auto c = store->client();
      auto again = co_await observe_once(c, h);
      EXPECT_TRUE(again && *again == *partial);
      co_await shut_down(c);
    });
  }
  run([&]() -> asio::awaitable<void> {
    auto store = co_await open(root);
    if (!store) co_return;
    auto c = store->client();
    EXPECT_TRUE(co_await import_bao(c, h, data.size(), bao_items(data, protocol::ChunkRanges::all())));
    const auto st = co_await status(c, h);
    const auto* complete = std::get_if<protocol::blob_status::Complete>(&st);
    EXPECT_TRUE(complete && complete->size == data.size());
    EXPECT_EQ(leaves_of(co_await export_bao(c, h, protocol::ChunkRanges::all())), data);
    // Once the row is committed, the partial entry's files that the complete
    // one does not name are gone: its outboard is inline now.
    protocol::SyncDbRequest sync;
    EXPECT_TRUE(co_await c.rpc(std::move(sync)));
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(data_dir())) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{hex_name(h) + ".data"});
  });
}

// Many groups in one request are written as fast as they come, in runs that
// reach past a flush window; scattered groups must land where they belong.
TEST_F(EntryOps, LargeBlobsArriveWholeOrInScatteredGroups) {
  const auto data = pattern(9 * 1048576 + 1000, 23);  // 577 groups, the last one short
  const Hash h = hash_of(data);
  const std::uint64_t groups = (data.size() + 16383) / 16384;
  protocol::ChunkRanges odd;
  for (std::uint64_t g = 1; g < groups; g += 2) odd |= protocol::ChunkRanges::range(16 * g, 16 * g + 16);
  struct Case {
    const char* name;
    std::vector<protocol::ChunkRanges> requests;
  };
  const Case cases[] = {
      {"whole", {protocol::ChunkRanges::all()}},
      {"odd groups, then the rest", {odd, protocol::ChunkRanges::all()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto root = dir_ / ("large-" + std::string(c.name).substr(0, 3));
    run([&]() -> asio::awaitable<void> {
      auto store = co_await open(root);
      if (!store) co_return;
      auto client = store->client();
      for (std::size_t i = 0; i < c.requests.size(); ++i) {
        EXPECT_TRUE(co_await import_bao(client, h, data.size(), bao_items(data, c.requests[i])));
        if (i + 1 < c.requests.size()) {
          auto seen = co_await observe_once(client, h);
          EXPECT_TRUE(seen && seen->ranges == c.requests[i]);
        }
      }
      const auto st = co_await status(client, h);
      const auto* complete = std::get_if<protocol::blob_status::Complete>(&st);
      EXPECT_TRUE(complete && complete->size == data.size());
      EXPECT_EQ(leaves_of(co_await export_bao(client, h, protocol::ChunkRanges::all())), data);
      co_await shut_down(client);
    });
    EXPECT_EQ(read_file(root / "data" / (hex_name(h) + ".data")), data);
  }
}

// The store gathers verified items into larger writes, but items whose
// sender pauses are written, and shown to observers, while the import still
// waits for the rest.
TEST_F(EntryOps, ItemsBeforeAPauseAreWrittenWhileTheImportWaits) {
  const auto data = pattern(2 * 1048576, 29);  // 128 groups
  const Hash h = hash_of(data);
  const auto first = protocol::ChunkRanges::range(0, 48);
  run([&]() -> asio::awaitable<void> {
    auto store = co_await open();
    if (!store) co_return;
    auto c = store->client();
    auto watching = co_await observe(c, h);
    if (!watching) co_return;
    auto [up_tx, reply_rx] = co_await start_import(c, h, data.size());
    for (auto& item : bao_items(data, first)) EXPECT_TRUE(co_await send_one(up_tx, std::move(item)));
    // Only a guard: the first three groups show up long before it.
    const auto deadline = platform::runtime::Clock::now() + std::chrono::seconds(20);
    std::optional<protocol::Bitfield> seen;
    while (!(seen && seen->ranges == first)) {
      auto ev = co_await platform::runtime::select(platform::runtime::on_recv(*watching),
                                                   platform::runtime::on_deadline(deadline));
      if (ev.index() == 1) break;
      seen = std::move(std::get<0>(ev));
      if (!seen) break;
    }
    EXPECT_TRUE(seen && seen->ranges == first);
    for (auto& item : bao_items(data, protocol::ChunkRanges::from(48))) EXPECT_TRUE(co_await send_one(up_tx, std::move(item)));
    up_tx = {};
    auto r = co_await reply_rx.recv();
    EXPECT_TRUE(r && r->has_value());
    EXPECT_EQ(leaves_of(co_await export_bao(c, h, protocol::ChunkRanges::all())), data);
    co_await shut_down(c);
  });
}

TEST_F(EntryOps, BadBatchesFailTheRequest) {
  const auto data = pattern(40000, 12);
  const Hash h = hash_of(data);
  run([&]() -> asio::awaitable<void> {
    auto store = co_await open();
    if (!store) co_return;
    auto c = store->client();
    auto items = bao_items(data, protocol::ChunkRanges::all());
    // The same items announced with a size one byte short, and a leaf past the size.
    auto short_size = co_await import_bao(c, h, data.size() - 1, items);
    EXPECT_FALSE(short_size);
    std::vector<protocol::BaoImportItem> past{protocol::bao_import::Leaf{65536, Bytes(pattern(1024))}};
    auto past_end = co_await import_bao(c, h, data.size(), std::move(past));
    EXPECT_FALSE(past_end);
    if (!past_end) {
      EXPECT_NE(platform::error::chain_text(past_end.error()).find("invalid size"), std::string::npos);
    }
    EXPECT_TRUE(std::holds_alternative<protocol::blob_status::NotFound>(co_await status(c, h)));
  });
}

TEST_F(EntryOps, AnImportWhoseDataCannotBeMovedFailsAndRecordsNothing) {
  const auto data = pattern(50000, 13);
  const Hash h = hash_of(data);
  std::filesystem::create_directories(data_dir() / (hex_name(h) + ".data") / "in-the-way");
  run([&]() -> asio::awaitable<void> {
    auto store = co_await open();
    if (!store) co_return;
    auto c = store->client();
    const auto items = co_await import_bytes(c, data);
    EXPECT_TRUE(!items.empty() && items.back().starts_with("Error("));
    EXPECT_TRUE(std::holds_alternative<protocol::blob_status::NotFound>(co_await status(c, h)));
  });
}

TEST_F(EntryOps, CompleteEntriesSurviveAReload) {
  const auto data = pattern(70000, 14);
  const Hash h = hash_of(data);
  run([&]() -> asio::awaitable<void> {
    auto store = co_await open();
    if (!store) co_return;
    (void)co_await import_bytes(store->client(), data);
    co_await shut_down(store->client());
  });
  run([&]() -> asio::awaitable<void> {
    auto store = co_await open();
    if (!store) co_return;
    auto c = store->client();
    auto b = co_await observe_once(c, h);
    EXPECT_TRUE(b && *b == protocol::Bitfield::complete(data.size()));
    EXPECT_EQ(leaves_of(co_await export_bao(c, h, protocol::ChunkRanges::all())), data);
    auto e = co_await observe_once(c, hash_of({}));
    EXPECT_TRUE(e && *e == protocol::Bitfield::complete(0));
  });
}

TEST_F(EntryOps, ListingGivesCompleteAndPartialEntries) {
  const auto complete = pattern(5000, 17);
  const auto partial = pattern(100 * 1024, 18);
  run([&]() -> asio::awaitable<void> {
    auto store = co_await open();
    if (!store) co_return;
    auto c = store->client();
    auto list = [&]() -> asio::awaitable<std::set<std::string>> {
      protocol::ListRequest req;
      auto rx = co_await c.server_streaming(std::move(req), 4);
      std::set<std::string> out;
      if (!rx) co_return out;
      for (const auto& item : co_await drain(std::move(*rx))) {
        EXPECT_TRUE(item);
        if (item) out.insert(item->to_hex());
      }
      co_return out;
    };
    EXPECT_TRUE((co_await list()).empty());
    (void)co_await import_bytes(c, complete);
    EXPECT_TRUE(co_await import_bao(c, hash_of(partial), partial.size(), bao_items(partial, protocol::ChunkRanges::range(0, 16))));
    const std::set<std::string> both{hash_of(complete).to_hex(), hash_of(partial).to_hex()};
    EXPECT_EQ(co_await list(), both);
  });
}

TEST_F(EntryOps, ARequesterThatGoesAwayStopsItsImport) {
  const auto big = pattern(3 * 1048576, 19);
  write_file(dir_ / "big", big);
  // The copy starts only once the requester has gone, however the threads
  // are scheduled: the clone step (refusing, so the bytes are copied) waits.
  auto gone = std::make_shared<std::promise<void>>();
  std::shared_future<void> left = gone->get_future().share();
  clone_ = [left](const platform::fs::File&, const platform::fs::File&) -> std::expected<void, IoError> {
    left.wait();
    return std::unexpected(IoError(IoErrorKind::Unsupported, "no clones here"));
  };
  run([&]() -> asio::awaitable<void> {
    auto store = co_await open();
    if (!store) co_return;
    auto c = store->client();
    {
      protocol::ImportPathRequest req{dir_ / "big", protocol::ImportMode::Copy, protocol::BlobFormat::Raw, 0};
      auto rx = co_await c.server_streaming(std::move(req), 1);
      EXPECT_TRUE(rx);
      if (!rx) co_return;
      auto first = co_await rx->recv();
      EXPECT_TRUE(first && std::holds_alternative<ip::Size>(*first));
    }
    gone->set_value();
    protocol::WaitIdleRequest idle;
    (void)co_await c.rpc(std::move(idle));
    EXPECT_TRUE(std::holds_alternative<protocol::blob_status::NotFound>(co_await status(c, hash_of(big))));
    // What the import had copied is no one's: it is gone from the temp folder.
    EXPECT_TRUE(std::filesystem::is_empty(temp_dir()));
  });
}

// A failed import leaves nothing in the temp folder, whether it failed in its
// own task (a byte stream cut off once on disk) or while being finished (the
// owned data file's place is taken by a folder, so the rename fails and both
// the temp data and the temp outboard would stay).
TEST_F(EntryOps, FailedImportsLeaveNoTempFiles) {
  const auto blocked = pattern(4210689, 20);
  std::filesystem::create_directories(data_dir() / (hex_name(hash_of(blocked)) + ".data") / "in-the-way");
  run([&]() -> asio::awaitable<void> {
    auto store = co_await open();
    if (!store) co_return;
    auto c = store->client();
    auto idle = [&]() -> asio::awaitable<void> {
      protocol::WaitIdleRequest req;
      (void)co_await c.rpc(std::move(req));
    };
    {
      auto [reply_tx, reply_rx] = platform::runtime::mpsc::channel<protocol::ImportProgressItem>(64);
      auto [up_tx, up_rx] = platform::runtime::mpsc::channel<protocol::ByteStreamUpdate>(8);
      api::ImportByteStreamMsg msg{protocol::ImportByteStreamRequest{}, std::move(reply_tx), std::move(up_rx), {}};
      api::StoreMessage m(std::move(msg));
      EXPECT_TRUE(co_await c.send(std::move(m)));
      for (int i = 0; i < 2; ++i) {
        protocol::ByteStreamUpdate chunk(protocol::byte_stream::Chunk{Bytes(pattern(10000, 21))});
        (void)co_await up_tx.send(std::move(chunk));
      }
      up_tx = {};
      const auto items = co_await drain(std::move(reply_rx));
      EXPECT_TRUE(!items.empty() && std::holds_alternative<ip::Error>(items.back()));
      co_await idle();
      EXPECT_TRUE(std::filesystem::is_empty(temp_dir()));
    }
    const auto items = co_await import_bytes(c, blocked);
    EXPECT_TRUE(!items.empty() && items.back().starts_with("Error(")) << join(items);
    co_await idle();
    EXPECT_TRUE(std::filesystem::is_empty(temp_dir()));
  });
}

TEST_F(EntryOps, AnEntryThatCannotLoadRefusesBatchesAndExports) {
  const auto data = pattern(100 * 1024, 16);
  const Hash h = hash_of(data);
  run([&]() -> asio::awaitable<void> {
    auto store = co_await open();
    if (!store) co_return;
    EXPECT_TRUE(co_await import_bao(store->client(), h, data.size(), bao_items(data, protocol::ChunkRanges::range(0, 16))));
    co_await shut_down(store->client());
  });
  // The partial entry's data file can no longer be opened.
  const auto file = data_dir() / (hex_name(h) + ".data");
  std::filesystem::remove(file);
  std::filesystem::create_directories(file / "in-the-way");
  run([&]() -> asio::awaitable<void> {
    auto store = co_await open();
    if (!store) co_return;
    auto c = store->client();
    auto batch = co_await import_bao(c, h, data.size(), bao_items(data, protocol::ChunkRanges::range(16, 32)));
    EXPECT_FALSE(batch);
    if (!batch) {
      EXPECT_NE(platform::error::chain_text(batch.error()).find("write batch failed"), std::string::npos);
    }
    const auto items = co_await export_bao(c, h, protocol::ChunkRanges::all());
    EXPECT_EQ(items.size(), 1u);
    if (!items.empty()) {
      const auto* e = std::get_if<eb::Error>(&items.front());
      EXPECT_TRUE(e && e->error.message() == "poisoned storage");
    }
    // Nothing to show an observer: the observation ends at once.
    protocol::ObserveRequest oreq{h};
    auto watching = co_await c.server_streaming(std::move(oreq), 4);
    EXPECT_TRUE(watching);
    if (watching) {
      EXPECT_FALSE(co_await watching->recv());
    }
  });
}

// A delete of a blob that is being received: the reproduction of a hole in
// which the receive answered Ok over a row that named deleted files. A forced
// delete between two batches fails the receive with words; a collection's
// delete (without force) leaves it alone. Either way status and export agree,
// and still agree after a reload.
TEST_F(EntryOps, ADeleteWhileABlobIsReceivedFailsTheReceiveOrPassesItOver) {
  const auto data = pattern(100 * 1024, 24);  // 7 groups
  const Hash h = hash_of(data);
  for (const bool force : {true, false}) {
    SCOPED_TRACE(force ? "forced" : "without force");
    const auto root = dir_ / (force ? "forced" : "unforced");
    run([&]() -> asio::awaitable<void> {
      auto store = co_await open(root);
      if (!store) co_return;
      auto c = store->client();
      auto [reply_tx, reply_rx] = platform::runtime::oneshot::channel<protocol::UnitResult>();
      auto [up_tx, up_rx] = platform::runtime::mpsc::channel<protocol::BaoImportRun>(8);
      api::ImportBaoMsg msg{protocol::ImportBaoRequest{h, data.size()}, std::move(reply_tx), std::move(up_rx), {}};
      api::StoreMessage m(std::move(msg));
      EXPECT_TRUE(co_await c.send(std::move(m)));
      // The first group, written (a parent after it closes its batch) and seen.
      auto first = bao_items(data, protocol::ChunkRanges::range(0, 16));
      auto rest = bao_items(data, protocol::ChunkRanges::from(16));
      for (auto& item : first) (void)co_await send_one(up_tx, std::move(item));
      (void)co_await send_one(up_tx, std::move(rest.front()));
      rest.erase(rest.begin());
      protocol::ObserveRequest oreq{h};
      auto watching = co_await c.server_streaming(std::move(oreq), 4);
      EXPECT_TRUE(watching);
      if (!watching) co_return;
      for (;;) {
        auto seen = co_await watching->recv();
        if (!seen || seen->ranges == protocol::ChunkRanges::range(0, 16)) break;
      }
      { auto gone = std::move(*watching); }
      // The batch is recorded only after its watchers see it; a delete before
      // that finds no row and has nothing to take.
      while (!std::holds_alternative<protocol::blob_status::Partial>(co_await status(c, h))) {
      }
      if (!force) {
        protocol::ClearProtectedRequest clear;
        (void)co_await c.rpc(std::move(clear));
      }
      protocol::BlobDeleteRequest del{{h}, force};
      auto deleted = co_await c.rpc(std::move(del));
      EXPECT_TRUE(deleted && *deleted);
      for (auto& item : rest) (void)co_await send_one(up_tx, std::move(item));
      up_tx = {};
      auto r = co_await reply_rx.recv();
      EXPECT_TRUE(r);
      if (!r) co_return;
      if (force) {
        EXPECT_FALSE(*r);
        if (!*r) {
          EXPECT_NE(platform::error::chain_text(r->error()).find("the blob was deleted while it was being received"),
                    std::string::npos);
        }
      } else {
        EXPECT_TRUE(*r);
      }
      co_await shut_down(c);
    });
    run([&]() -> asio::awaitable<void> {
      auto store = co_await open(root);
      if (!store) co_return;
      auto c = store->client();
      const auto st = co_await status(c, h);
      const auto exported = co_await export_bao(c, h, protocol::ChunkRanges::all());
      if (force) {
        EXPECT_TRUE(std::holds_alternative<protocol::blob_status::NotFound>(st));
        EXPECT_TRUE(exported.size() == 1 && std::holds_alternative<eb::Error>(exported.front()));
      } else {
        EXPECT_TRUE(std::holds_alternative<protocol::blob_status::Complete>(st));
        EXPECT_EQ(leaves_of(exported), data);
      }
      co_await shut_down(c);
    });
    // Nothing is left of the deleted blob, and nothing waits for a sweep.
    std::size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(root / "data")) files += e.path().filename().string().starts_with(hex_name(h));
    EXPECT_EQ(files, force ? 0u : 1u);
  }
}

// What a caller was told is complete after SyncDb is there after a kill -9:
// the row and the data file it names. The killed process is this test
// program run again (a fresh process, not a fork of a threaded one).
constexpr const char* kill_child_env = "QUAY_FS_KILL_CHILD_ROOT";
constexpr int kill_child_fd = 3;
const std::vector<std::uint8_t>& durable_data() {
  static const auto data = pattern(70000, 15);
  return data;
}

// Runs this test program again as a child with `env` set to `root`, running
// only `filter`; waits for the one byte the child writes when it is ready to
// be killed, kills it with SIGKILL and gives that byte (none if it died).
std::optional<char> run_child_and_kill(const char* env, const char* filter, const std::filesystem::path& root) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const std::string root_text = root.string();
  const std::string filter_arg = std::string("--gtest_filter=") + filter;
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    ::dup2(fds[1], kill_child_fd);
    ::setenv(env, root_text.c_str(), 1);
    ::execl("/proc/self/exe", "entry_ops_test", filter_arg.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  char byte = 0;
  const auto got = ::read(fds[0], &byte, 1);
  ::close(fds[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status));
  if (got != 1) return std::nullopt;
  return byte;
}

// In the child: imports the durable data and has it committed.
asio::awaitable<bool> import_and_sync(api::BlobStoreClient c) {
  protocol::ImportBytes req{Bytes(durable_data()), protocol::BlobFormat::Raw, 0};
  auto rx = co_await c.server_streaming(std::move(req), 64);
  if (!rx) co_return false;
  bool done = false;
  while (auto item = co_await rx->recv()) done = done || std::holds_alternative<ip::Done>(*item);
  protocol::SyncDbRequest sync;
  auto synced = co_await c.rpc(std::move(sync));
  co_return done && synced && *synced;
}

// In the child: tells the parent it may kill now, and waits for it.
[[noreturn]] void ready_to_be_killed(bool ok) {
  const char byte = ok ? 'y' : 'n';
  (void)::write(kill_child_fd, &byte, 1);
  for (;;) ::pause();
}

// In the parent, after the kill: the durable data reads back whole.
void expect_durable_data_in(const std::filesystem::path& root) {
  platform::runtime::Runtime rt;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto store = co_await fs_store_load(root);
    EXPECT_TRUE(store);
    if (!store) co_return;
    auto c = store->client();
    protocol::ExportBaoRequest req{hash_of(durable_data()), protocol::ChunkRanges::all()};
    auto rx = co_await c.server_streaming(std::move(req), 16);
    if (!rx) co_return;
    EXPECT_EQ(leaves_of(co_await drain(std::move(*rx))), durable_data());
  }());
}

TEST(FsStoreDurability, AnImportConfirmedBySyncDbSurvivesAKill) {
  if (const char* child_root = std::getenv(kill_child_env)) {
    platform::runtime::Runtime rt;
    ready_to_be_killed(rt.block_on([root = std::filesystem::path(child_root)]() -> asio::awaitable<bool> {
      auto store = co_await fs_store_load(root);
      if (!store) co_return false;
      co_return co_await import_and_sync(store->client());
    }()));
  }
  platform::fs::testing::TempDir dir;
  const auto root = dir / "store";
  EXPECT_EQ(run_child_and_kill(kill_child_env, "FsStoreDurability.AnImportConfirmedBySyncDbSurvivesAKill", root), 'y');
  expect_durable_data_in(root);
}

// A move of an owned blob to a path that was answered Done is whole after a
// kill -9 (no SyncDb asked for): the entry names the target, and the target
// holds the bytes, whatever of the store's own file is left.
constexpr const char* move_child_env = "QUAY_FS_MOVE_CHILD_ROOT";

TEST(FsStoreDurability, AMoveExportAnsweredDoneSurvivesAKill) {
  if (const char* child_root = std::getenv(move_child_env)) {
    platform::runtime::Runtime rt;
    ready_to_be_killed(rt.block_on([root = std::filesystem::path(child_root)]() -> asio::awaitable<bool> {
      auto store = co_await fs_store_load(root / "store");
      if (!store) co_return false;
      auto c = store->client();
      const bool imported = co_await import_and_sync(c);
      if (!imported) co_return false;
      protocol::ExportPathRequest move{hash_of(durable_data()), protocol::ImportMode::TryReference, root / "moved"};
      auto out = co_await c.server_streaming(std::move(move), 64);
      if (!out) co_return false;
      bool moved = false;
      while (auto item = co_await out->recv()) moved = std::holds_alternative<protocol::export_progress::Done>(*item);
      co_return moved;
    }()));
  }
  platform::fs::testing::TempDir dir;
  EXPECT_EQ(run_child_and_kill(move_child_env, "FsStoreDurability.AMoveExportAnsweredDoneSurvivesAKill", dir.path()),
            'y');
  EXPECT_EQ(read_file(dir / "moved"), durable_data());
  expect_durable_data_in(dir / "store");
}

// A kill at a point where files and rows disagree for a moment: an import's
// temp files before their move, its owned files before their row, a delete's
// files after its committed row. After a reload the store has removed what
// no row names (and says so in one INFO line), the temp folder is empty, and
// the blob acknowledged before the kill reads back whole.
constexpr const char* crash_child_env = "QUAY_FS_CRASH_CHILD_ROOT";
constexpr const char* crash_point_env = "QUAY_FS_CRASH_POINT";
std::atomic<int> crash_at{-1};
void stop_to_be_killed(util::StopPoint p) {
  if (static_cast<int>(p) == crash_at.load()) ready_to_be_killed(true);
}
const std::vector<std::uint8_t>& big_data() {
  static const auto data = pattern(4210689 + 1000, 25);  // its outboard is a file too
  return data;
}

asio::awaitable<bool> import_big(api::BlobStoreClient c) {
  protocol::ImportBytes req{Bytes(big_data()), protocol::BlobFormat::Raw, 0};
  auto rx = co_await c.server_streaming(std::move(req), 64);
  if (!rx) co_return false;
  bool done = false;
  while (auto item = co_await rx->recv()) done = done || std::holds_alternative<ip::Done>(*item);
  co_return done;
}

TEST(FsStoreDurability, AKillWhereFilesAndRowsDisagreeLeavesNothingAfterAReload) {
  if (const char* child_root = std::getenv(crash_child_env)) {
    const auto point = static_cast<util::StopPoint>(std::atoi(std::getenv(crash_point_env)));
    platform::runtime::Runtime rt;
    ready_to_be_killed(rt.block_on([root = std::filesystem::path(child_root), point]() -> asio::awaitable<bool> {
      auto store = co_await fs_store_load(root);
      if (!store) co_return false;
      auto c = store->client();
      if (!co_await import_and_sync(c)) co_return false;
      util::set_stop_point_hook(stop_to_be_killed);
      if (point == util::StopPoint::DeleteCommitted) {
        if (!co_await import_big(c)) co_return false;
        protocol::SyncDbRequest sync;
        (void)co_await c.rpc(std::move(sync));
        crash_at = static_cast<int>(point);
        protocol::BlobDeleteRequest del{{hash_of(big_data())}, true};
        (void)co_await c.rpc(std::move(del));
        protocol::SyncDbRequest again;
        (void)co_await c.rpc(std::move(again));
      } else {
        crash_at = static_cast<int>(point);
        (void)co_await import_big(c);
      }
      co_return false;  // the point was never passed
    }()));
  }
  const std::pair<util::StopPoint, const char*> points[] = {
      {util::StopPoint::ImportBeforeRename, "an import before its move"},
      {util::StopPoint::ImportAfterRename, "an import before its row"},
      {util::StopPoint::DeleteCommitted, "a delete before its files go"},
  };
  const Hash durable = hash_of(durable_data());
  for (const auto& [point, what] : points) {
    SCOPED_TRACE(what);
    platform::fs::testing::TempDir dir;
    const auto root = dir / "store";
    ::setenv(crash_point_env, std::to_string(static_cast<int>(point)).c_str(), 1);
    EXPECT_EQ(run_child_and_kill(crash_child_env, "FsStoreDurability.AKillWhereFilesAndRowsDisagreeLeavesNothingAfterAReload",
                                 root),
              'y');
    ::unsetenv(crash_point_env);
    // What must go: everything in temp, every per-blob file of the big blob.
    std::uint64_t files = 0, bytes = 0;
    for (const auto& folder : {root / "temp", root / "data"}) {
      for (const auto& e : std::filesystem::directory_iterator(folder)) {
        if (e.path().filename().string().starts_with(hex_name(durable))) continue;
        ++files;
        bytes += e.file_size();
      }
    }
    EXPECT_GT(files, 0u);
    platform::log::testing::CaptureLog log("quay_blobs::store::fs::meta=info");
    expect_durable_data_in(root);
    EXPECT_EQ(log.count("removed " + std::to_string(files) + " leftover files, " + std::to_string(bytes) + " bytes freed"),
              1u);
    std::cout << "[          ] " << what << ": removed " << files << " files, " << bytes << " bytes\n";
    EXPECT_TRUE(std::filesystem::is_empty(root / "temp"));
    for (const auto& e : std::filesystem::directory_iterator(root / "data")) {
      EXPECT_EQ(e.path().filename(), hex_name(durable) + ".data");
    }
  }
}

// Blobs received side by side, each acknowledged (answered, then committed
// by a SyncDb) as it ends, killed while one of their completions is being
// flushed (its files flushed and its folder not yet, or the folder flushed
// and its row not yet written): after a reload every entry the store calls
// complete reads back as the blob whose hash it has, every blob
// acknowledged before the kill is there, and nothing is left on disk of a
// blob that has no row. The child lists what it acknowledged in a file.
constexpr const char* group_child_env = "QUAY_FS_GROUP_CHILD_ROOT";
constexpr const char* group_point_env = "QUAY_FS_GROUP_POINT";
std::atomic<int> group_point{-1};
std::atomic<int> group_passes{0};
void stop_at_fourth_pass(util::StopPoint p) {
  if (static_cast<int>(p) == group_point.load() && ++group_passes == 4) ready_to_be_killed(true);
}

struct Received {
  std::vector<std::uint8_t> data;
  bool acknowledged = false;
};
const std::vector<Received>& received_blobs() {
  static const std::vector<Received> blobs = [] {
    std::vector<Received> out;
    for (std::uint8_t seed = 30; seed < 32; ++seed) out.push_back({pattern(256 * 1024, seed), true});
    for (std::uint8_t seed = 40; seed < 47; ++seed) out.push_back({pattern(256 * 1024 + seed, seed), false});
    // Its outboard is a file of its own, flushed with its data.
    out.push_back({pattern(5 * 1048576 + 3000, 47), false});
    return out;
  }();
  return blobs;
}

// In the child: one blob's verified items into the store, in runs of five.
asio::awaitable<bool> receive(api::BlobStoreClient c, const std::vector<std::uint8_t>* data) {
  auto items = store::testing::verified_items(Bytes(*data), protocol::ChunkRanges::all());
  auto [reply_tx, reply_rx] = platform::runtime::oneshot::channel<protocol::UnitResult>();
  auto [up_tx, up_rx] = platform::runtime::mpsc::channel<protocol::BaoImportRun>(8);
  api::ImportBaoMsg msg{protocol::ImportBaoRequest{hash_of(*data), data->size()}, std::move(reply_tx), std::move(up_rx), {}};
  api::StoreMessage m(std::move(msg));
  if (!co_await c.send(std::move(m))) co_return false;
  for (std::size_t at = 0; at < items.size(); at += 5) {
    protocol::BaoImportRun run(std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(at)),
                               std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(std::min(at + 5, items.size()))));
    if (!co_await up_tx.send(std::move(run))) co_return false;
  }
  up_tx = {};
  auto r = co_await reply_rx.recv();
  co_return r && r->has_value();
}

// In the child: receives the blob and has it committed; appends its hash to
// `acknowledged` once both are answered.
asio::awaitable<bool> receive_and_acknowledge(api::BlobStoreClient c, const std::vector<std::uint8_t>* data,
                                              std::filesystem::path acknowledged) {
  if (!co_await receive(c, data)) co_return false;
  protocol::SyncDbRequest sync;
  auto synced = co_await c.rpc(std::move(sync));
  if (!synced || !*synced) co_return false;
  const std::string line = hex_name(hash_of(*data)) + "\n";
  const int fd = ::open(acknowledged.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) co_return false;
  const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  co_return written;
}

asio::awaitable<bool> receive_side_by_side(api::BlobStoreClient c, bool first, std::filesystem::path acknowledged) {
  std::vector<platform::runtime::JoinHandle<bool>> running;
  for (const auto& blob : received_blobs()) {
    if (blob.acknowledged != first) continue;
    running.push_back(platform::runtime::spawn(receive_and_acknowledge(c, &blob.data, acknowledged)));
  }
  bool all = true;
  for (auto& r : running) all = (co_await r.join()) && all;
  co_return all;
}

TEST(FsStoreDurability, AKillDuringACompletionsFlushLeavesOnlyVerifiedCompleteEntries) {
  if (const char* child_root = std::getenv(group_child_env)) {
    group_point = std::atoi(std::getenv(group_point_env));
    platform::runtime::Runtime rt;
    ready_to_be_killed(rt.block_on([root = std::filesystem::path(child_root)]() -> asio::awaitable<bool> {
      auto store = co_await fs_store_load(root);
      if (!store) co_return false;
      auto c = store->client();
      const auto acknowledged = root.parent_path() / "acknowledged";
      if (!co_await receive_side_by_side(c, true, acknowledged)) co_return false;
      util::set_stop_point_hook(stop_at_fourth_pass);
      (void)co_await receive_side_by_side(c, false, acknowledged);
      co_return false;  // the point was never passed four times
    }()));
  }
  const std::pair<util::StopPoint, const char*> points[] = {
      {util::StopPoint::CompletionFilesFlushed, "its files flushed, not its folder"},
      {util::StopPoint::FolderSynced, "its folder flushed, its row not yet written"},
  };
  for (const auto& [point, what] : points) {
    SCOPED_TRACE(what);
    platform::fs::testing::TempDir dir;
    const auto root = dir / "store";
    ::setenv(group_point_env, std::to_string(static_cast<int>(point)).c_str(), 1);
    EXPECT_EQ(run_child_and_kill(group_child_env, "FsStoreDurability.AKillDuringACompletionsFlushLeavesOnlyVerifiedCompleteEntries",
                                 root),
              'y');
    ::unsetenv(group_point_env);
    std::set<std::string> acknowledged;
    {
      std::ifstream in(dir / "acknowledged");
      for (std::string line; std::getline(in, line);) acknowledged.insert(line);
    }
    EXPECT_GE(acknowledged.size(), 2u);
    std::size_t complete = 0;
    std::set<std::string> without_row;
    platform::runtime::Runtime rt;
    rt.block_on([&]() -> asio::awaitable<void> {
      auto store = co_await fs_store_load(root);
      EXPECT_TRUE(store);
      if (!store) co_return;
      auto c = store->client();
      for (const auto& blob : received_blobs()) {
        const Hash h = hash_of(blob.data);
        protocol::BlobStatusRequest req{h};
        auto st = co_await c.rpc(std::move(req));
        EXPECT_TRUE(st);
        if (!st) continue;
        if (std::holds_alternative<protocol::blob_status::Complete>(*st)) {
          ++complete;
          protocol::ExportBaoRequest out{h, protocol::ChunkRanges::all()};
          auto rx = co_await c.server_streaming(std::move(out), 16);
          EXPECT_TRUE(rx);
          if (rx) {
            EXPECT_TRUE(leaves_of(co_await drain(std::move(*rx))) == blob.data) << hex_name(h);
          }
        } else {
          EXPECT_FALSE(acknowledged.contains(hex_name(h))) << hex_name(h);
          if (std::holds_alternative<protocol::blob_status::NotFound>(*st)) without_row.insert(hex_name(h));
        }
      }
      protocol::ShutdownRequest down;
      (void)co_await c.rpc(std::move(down));
    }());
    EXPECT_GE(complete, acknowledged.size());
    for (const auto& e : std::filesystem::directory_iterator(root / "data")) {
      EXPECT_FALSE(without_row.contains(e.path().filename().string().substr(0, 64))) << e.path().filename();
    }
    std::cout << "[          ] " << what << ": " << acknowledged.size() << " acknowledged, " << complete << " of "
              << received_blobs().size() << " complete after the kill\n";
  }
}

// A received blob's files are made in the data folder, and the folder's
// entries are flushed before the row says complete, as for an import.
std::atomic<int> folder_syncs{0};
void count_folder_syncs(util::StopPoint p) {
  if (p == util::StopPoint::FolderSynced) ++folder_syncs;
}

TEST_F(EntryOps, AReceivedBlobsFolderIsFlushedBeforeItIsComplete) {
  const auto data = pattern(100 * 1024, 26);
  util::set_stop_point_hook(count_folder_syncs);
  run([&]() -> asio::awaitable<void> {
    auto store = co_await open();
    if (!store) co_return;
    auto c = store->client();
    EXPECT_TRUE(co_await import_bao(c, hash_of(data), data.size(), bao_items(data, protocol::ChunkRanges::all())));
    EXPECT_GT(folder_syncs.load(), 0);
    co_await shut_down(c);
  });
  util::set_stop_point_hook(nullptr);
}

}  // namespace
}  // namespace quay_blobs::store::fs
