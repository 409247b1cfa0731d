// A small blob store actor for the transfer tests: blobs in memory with their
// outboards and present chunks, answering observe, verified export, verified
// import, whole-blob reads and shutdown, with switches to make it misbehave.
//
// Exports are real verified encodings (checked against the hash as they are
// made), so a provider serving from it sends what a real store would send.
// Thread-safe: the actor, its export and import tasks and the test share the
// state under one lock.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "quay-blobs/api/client.hpp"

namespace quay_blobs::get::testing {

using api::BlobStoreClient;
using protocol::ChunkRanges;
using protocol::Hash;

struct TestBlob {
  TestBlob() = default;
  TestBlob(const TestBlob&) = delete;
  TestBlob& operator=(const TestBlob&) = delete;
  ~TestBlob();

  std::uint64_t size = 0;
  // The content: in `data`, or in the open file `fd` when that is set.
  std::vector<std::uint8_t> data;
  int fd = -1;
  std::vector<std::uint8_t> outboard;
  ChunkRanges present;
};

class TestStore {
 public:
  // Misbehaviour, set before the store is used.
  struct Faults {
    // Answer every import with an error once its items have ended.
    bool import_error = false;
    // Drop every import's reply without answering.
    bool drop_import_reply = false;
    // Stop reading an import's items after this many (closing its channel).
    std::optional<std::size_t> give_up_import_after;
    // Flip the first byte of the exported leaf at this byte offset.
    std::optional<std::uint64_t> corrupt_leaf_at;
    // End every export after its size item with an error item.
    bool export_error_after_size = false;
    // Take each import item only after this long, as a slow disk would.
    std::chrono::milliseconds import_item_delay{0};
  };

  TestStore() : state_(std::make_shared<State>()) {}

  // Adds a complete blob; gives its hash.
  Hash add(std::span<const std::uint8_t> bytes);
  // Adds a blob of which only `present` (whole chunk groups, or the tail) is held.
  Hash add_partial(std::span<const std::uint8_t> bytes, const ChunkRanges& present);
  // Adds the complete content of the file at `path`, read from there when
  // exported (only its outboard is held in memory).
  Hash add_file(const std::string& path);
  // Imports of blobs larger than `threshold` bytes go to files in `dir`
  // instead of memory.
  void import_to_files(std::string dir, std::uint64_t threshold);

  Faults& faults() { return state_->faults; }
  BlobStoreClient start(asio::any_io_executor ex, std::size_t capacity = 32);

  std::optional<std::vector<std::uint8_t>> complete_bytes(const Hash& hash) const;
  ChunkRanges present(const Hash& hash) const;
  std::size_t imports() const;
  // The import items the store received (parents and leaves).
  std::size_t items_imported() const;
  std::vector<std::string> requests() const;
  // Waits until every import sent to the store through `client` before the
  // call has ended.
  asio::awaitable<void> imports_done(BlobStoreClient client) const;

  struct State {
    mutable std::mutex m;
    std::map<Hash, std::shared_ptr<TestBlob>> blobs;
    Faults faults;
    std::size_t imports = 0;
    std::size_t active_imports = 0;
    std::size_t items = 0;
    std::vector<std::string> requests;
    std::string import_dir;
    std::uint64_t file_threshold = ~0ull;
    std::uint64_t files = 0;
  };

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quay_blobs::get::testing
