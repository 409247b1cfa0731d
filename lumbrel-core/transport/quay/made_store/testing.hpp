// Test fixture of the made store: shared files hashed into their made blobs
// and outboards as the files keeper does, served from a served version slot.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lumbrel-core/blob/testing/blobs.hpp"
#include "lumbrel-core/blob/whole.hpp"
#include "lumbrel-core/manifest/hashing/hashing.hpp"
#include "lumbrel-core/transport/served_version.hpp"
#include "platform/fs/testing/temp_dir.hpp"
#include "platform/runtime/runtime.hpp"

namespace lumbrel_core::transport::quay::made_store::testing {

using Bytes = std::vector<std::uint8_t>;

using blob::testing::pattern;

// A runtime of `n` workers for a test.
inline platform::runtime::RuntimeOptions workers(std::size_t n) {
  platform::runtime::RuntimeOptions options;
  options.worker_threads = n;
  return options;
}
using blob::testing::write_file;

struct SharedFile {
  std::string name;
  Bytes plain;
  Bytes made;
  Hash hash;
  std::array<std::uint8_t, 32> plaintext_hash{};
};

// A coffer folder with files, its outboards, and a slot that serves none of
// them until `serve` is called. Changes reported by the slot are recorded.
struct ServedFolder {
  platform::fs::testing::TempDir dir;
  std::filesystem::path files = dir / "files";
  std::filesystem::path outboards = dir / "outboards";
  std::shared_ptr<const blob::BlobCipher> cipher = blob::testing::cipher_of(blob::CipherId::XChaCha20Poly1305, 42);
  SharedServedVersionSlot slot;
  std::vector<std::pair<Hash, bool>> changes;  // what the change callback was told

  ServedFolder() {
    std::filesystem::create_directories(files);
    std::filesystem::create_directories(outboards);
    slot = new_served_version_slot(outboards, cipher);
    slot->on_changed = [this](const Hash& h, bool changed) { changes.emplace_back(h, changed); };
  }

  SharedFile add(std::string name, std::size_t size, std::uint32_t seed = 1) {
    SharedFile f{std::move(name), pattern(size, seed), {}, {}, {}};
    write_file(path(f), f.plain);
    auto hashed = manifest::hash_shared_file(f.name, path(f), cipher, nullptr, outboards).value();
    f.hash = Hash(hashed.entry.hash);
    f.plaintext_hash = hashed.plaintext_hash;
    f.made = blob::encrypt_blob(*cipher, f.plain).value();
    return f;
  }
  std::filesystem::path path(const SharedFile& f) const { return files / f.name; }

  // A version of these files, all of them ready.
  ServedVersion version(const std::vector<SharedFile>& list) const {
    auto m = std::make_shared<manifest::Manifest>();
    ServedVersion v;
    v.layout.root.path = files;
    for (std::uint32_t i = 0; i < list.size(); ++i) {
      m->entries.push_back({list[i].name, list[i].plain.size(), 0, list[i].hash.as_bytes()});
      v.blobs[list[i].hash] = ServedBlob{list[i].plaintext_hash, i};
    }
    v.manifest = std::move(m);
    return v;
  }
  void serve(const std::vector<SharedFile>& list) {
    ServedVersion v = version(list);
    std::lock_guard lock(slot->files_mutex);
    slot->files = std::move(v);
  }
};

}  // namespace lumbrel_core::transport::quay::made_store::testing
