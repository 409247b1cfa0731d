/*
 * Maps the blob hashes of the version served now to files on disk and checks that those files
 * still match the manifest. A lookup goes from the hash to a manifest entry and, through the
 * layout, to a path. The readiness check then compares the file and its outboard with the recorded
 * size, and on a mismatch drops the blob from the version and tells the slot's callback. The
 * version and the cipher have a mutex each, and the two are not held together here.
 */
#include "lumbrel-core/transport/served_version.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "lumbrel-core/manifest/hashing/hashing.hpp"

namespace lumbrel_core::transport {

using platform::error::IoError;
using platform::error::IoErrorKind;

SharedServedVersionSlot new_served_version_slot(std::filesystem::path outboards,
                                                std::shared_ptr<const blob::BlobCipher> cipher) {
  auto slot = std::make_shared<ServedVersionSlot>();
  slot->outboards = std::move(outboards);
  slot->cipher = std::move(cipher);
  return slot;
}

// Hands out a shared pointer, so the caller can go on using this cipher after the lock is
// released.
std::shared_ptr<const blob::BlobCipher> current_blob_cipher(const ServedVersionSlot& slot) {
  std::lock_guard lock(slot.cipher_mutex);
  return slot.cipher;
}

std::uint64_t made_blob_size(const blob::BlobCipher& cipher, std::uint64_t size) {
  return blob::encrypted_size(cipher, size);
}

std::uint64_t made_outboard_length(std::uint64_t blob_size) {
  constexpr std::uint64_t group = manifest::chunk_group_len;
  if (blob_size <= group) return 0;
  // Rounds up to whole groups and counts 64 bytes for each group after the first: a blob of two
  // groups and one byte has three groups, so 2 * 64 = 128.
  return ((blob_size + group - 1) / group - 1) * 64;
}

namespace {

// Reads the version in place, so the caller must hold `files_mutex`. An entry index outside the
// manifest throws.
ServedFileEntry entry_for(const ServedVersion& version, const ServedBlob& blob) {
  const manifest::ManifestEntry& e = version.manifest->entries.at(blob.entry);
  return ServedFileEntry{join_coffer_path(version.layout, e.path), e.path, blob.plaintext_hash, e.size};
}

}  // namespace

std::expected<ServedFileEntry, IoError> served_blob_lookup(const ServedVersionSlot& slot, const Hash& hash) {
  std::lock_guard lock(slot.files_mutex);
  if (!slot.files) return std::unexpected(IoError(IoErrorKind::NotFound, "no version is served yet"));
  auto it = slot.files->blobs.find(hash);
  if (it == slot.files->blobs.end()) {
    return std::unexpected(IoError(IoErrorKind::NotFound, "this blob is not in the version served"));
  }
  return entry_for(*slot.files, it->second);
}

// Works from the size in the manifest and does not touch the disk, so a file changed since then
// still gives its recorded size.
std::optional<std::uint64_t> served_blob_size(const ServedVersionSlot& slot, const Hash& hash) {
  std::uint64_t size = 0;
  {
    std::lock_guard lock(slot.files_mutex);
    if (!slot.files) return std::nullopt;
    auto it = slot.files->blobs.find(hash);
    if (it == slot.files->blobs.end()) return std::nullopt;
    size = slot.files->manifest->entries.at(it->second.entry).size;
  }
  // The files lock is released before the cipher's is taken.
  auto cipher = current_blob_cipher(slot);
  return made_blob_size(*cipher, size);
}

bool served_blob_is_ready(ServedVersionSlot& slot, const Hash& hash) {
  auto entry = served_blob_lookup(slot, hash);
  if (!entry) return false;
  struct stat st {};
  // Done without the lock, so slow disk work does not hold up other lookups. Any failure counts as
  // a change, not only a missing file, and is told with `size_changed` false.
  if (::stat(entry->file_path.c_str(), &st) != 0) {
    note_served_file_changed(slot, hash, *entry, false);
    return false;
  }
  if (static_cast<std::uint64_t>(st.st_size) != entry->recorded_size) {
    note_served_file_changed(slot, hash, *entry, true);
    return false;
  }
  auto cipher = current_blob_cipher(slot);
  const std::uint64_t made = made_blob_size(*cipher, entry->recorded_size);
  // A blob of at most one chunk group has an outboard length of 0, so there is no outboard to
  // check.
  if (made > manifest::chunk_group_len) {
    if (!manifest::check_outboard_length(slot.outboards, hash.as_bytes(), made)) {
      note_served_file_changed(slot, hash, *entry, false);
      return false;
    }
  }
  return true;
}

void note_served_file_changed(ServedVersionSlot& slot, const Hash& hash, const ServedFileEntry& entry,
                              bool size_changed) {
  std::lock_guard lock(slot.files_mutex);
  if (!slot.files) return;
  auto it = slot.files->blobs.find(hash);
  if (it == slot.files->blobs.end()) return;
  // The hash may stand for another file of the version now.
  if (slot.files->manifest->entries.at(it->second.entry).path != entry.coffer_path) return;
  // Once erased, the hash is no longer found, so a second note about it returns early and the
  // callback is not run again for this entry.
  slot.files->blobs.erase(it);
  // Runs with `files_mutex` held: the callback must not call back into a function here that takes
  // that lock, or it would block on itself.
  if (slot.on_changed) slot.on_changed(hash, size_changed);
}

// An entry's name stands for its own path: with "docs" at /data/docs, "docs/a/b.txt" gives
// /data/docs/a/b.txt. When no name matches, the whole path goes under the first `at_top` entry, or
// under the layout's root if there is none.
std::filesystem::path join_coffer_path(const manifest::CofferLayout& layout, std::string_view coffer_path) {
  const std::size_t slash = coffer_path.find('/');
  const std::string_view first = coffer_path.substr(0, slash);
  std::filesystem::path out;
  std::string_view rest = coffer_path;
  const manifest::CatalogueRoot* base = nullptr;
  for (const auto& e : layout.entries) {
    if (!e.at_top && e.name && *e.name == first) {
      base = &e;
      // A path that is just the name leaves nothing to append, so the result is the entry's own
      // path, as for a single file.
      rest = slash == std::string_view::npos ? std::string_view() : coffer_path.substr(slash + 1);
      break;
    }
  }
  if (base == nullptr) {
    for (const auto& e : layout.entries) {
      if (e.at_top) {
        base = &e;
        break;
      }
    }
  }
  out = base != nullptr ? base->path : layout.root.path;
  while (!rest.empty()) {
    const std::size_t next = rest.find('/');
    out /= std::filesystem::path(std::string(rest.substr(0, next)));
    if (next == std::string_view::npos) break;
    rest = rest.substr(next + 1);
  }
  return out;
}

}  // namespace lumbrel_core::transport
