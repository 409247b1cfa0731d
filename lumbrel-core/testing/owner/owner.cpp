/*
 * Turns a folder into an encrypted, signed version and serves it over a router, for tests. A
 * coffer supplies the folder, cipher and signing key; make_owner_version hashes and encrypts the
 * files and returns blobs, manifest and record; start_owner wires the publisher, protocol handlers
 * and blob store around one shared serving state; serve_owner_version publishes a version into
 * that wiring. start_owner has to run before serve_owner_version. With the fixture store, a single
 * store key links the registered store, its probe and its ready set, so these have to agree on it.
 */
#include "lumbrel-core/testing/owner/owner.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "lumbrel-core/blob/whole.hpp"
#include "lumbrel-core/disk/clock.hpp"
#include "lumbrel-core/manifest/format/format.hpp"
#include "lumbrel-core/manifest/hashing/hashing.hpp"
#include "lumbrel-core/transport/quay/publisher/made_disks.hpp"
#include "platform/blake3/blake3.hpp"
#include "platform/crypto/random.hpp"
#include "quay-blobs/api/blobs.hpp"
#include "quay-blobs/api/tags.hpp"
#include "quay-blobs/store/mem/mem.hpp"

namespace lumbrel_core::testing::owner {

namespace quay = transport::quay;
namespace notice = share::files_keeper::keeper_notice;

OwnerCoffer new_owner_coffer(std::filesystem::path folder, std::filesystem::path cache_folder) {
  platform::crypto::SecretKey32 key;
  platform::crypto::random_bytes(key.mutable_bytes());
  // The cipher is built from the same bytes that go into `cipher_key`. If the two differed, a
  // reader holding the ticket's key could not decrypt what this coffer encrypts.
  auto cipher = blob::make_blob_cipher(blob::CipherId::XChaCha20Poly1305, key);
  return OwnerCoffer{std::move(folder), std::move(cache_folder), std::move(cipher), key,
                     std::make_shared<const platform::crypto::Ed25519SigningKey>(
                         platform::crypto::Ed25519SigningKey::generate())};
}

namespace {

// A file that cannot be opened reads as empty; the hash check in make_owner_version is what
// notices when the hashed file had contents.
std::vector<std::uint8_t> read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Unwraps a result by moving the value out, or throws with `what` in front of the error's message,
// so a failing fixture step names itself, as in "hashing: ...".
template <class T, class E>
T must(std::expected<T, E> v, const char* what) {
  if (!v) throw std::runtime_error(std::string(what) + ": " + v.error().message());
  return std::move(*v);
}

}  // namespace

OwnerVersion make_owner_version(const OwnerCoffer& coffer, std::string name, std::uint64_t seq, bool partial) {
  const auto outboards = manifest::outboards_dir(coffer.cache_folder);
  std::filesystem::create_directories(outboards);
  std::vector<std::string> paths;
  for (const auto& e : std::filesystem::recursive_directory_iterator(coffer.folder)) {
    if (e.is_regular_file()) paths.push_back(std::filesystem::relative(e.path(), coffer.folder).generic_string());
  }
  // Directory iteration has no fixed order, so sorting makes the manifest order repeatable. The
  // comparison is by character: "a.txt" comes before "a/b.txt", because '.' is 0x2E and '/' is
  // 0x2F.
  std::sort(paths.begin(), paths.end());

  OwnerVersion v;
  auto m = std::make_shared<manifest::Manifest>();
  m->name = std::move(name);
  m->partial = partial;
  for (const auto& path : paths) {
    const auto file = coffer.folder / path;
    auto hashed = must(manifest::hash_shared_file(path, file, coffer.cipher, nullptr, outboards), "hashing");
    OwnerFile f;
    f.path = path;
    f.plaintext = read_all(file);
    f.blob = must(blob::encrypt_blob(*coffer.cipher, f.plaintext), "encrypting");
    f.hash = Hash(hashed.entry.hash);
    f.plaintext_hash = hashed.plaintext_hash;
    // The file is read twice, once by hash_shared_file and once by read_all. This check fails if
    // it changed in between, and it relies on the cipher giving the same blob for the same
    // plaintext.
    if (Hash(platform::blake3::hash(f.blob)) != f.hash) throw std::runtime_error("made blob differs from its hash");
    m->entries.push_back(hashed.entry);
    v.files.push_back(std::move(f));
  }
  auto encoded = must(manifest::encode_manifest(*m), "encoding the manifest");
  v.manifest_blob = must(blob::encrypt_blob(*coffer.cipher, encoded), "encrypting the manifest");
  // The signature covers the hash of the encrypted manifest, not of the encoded plaintext, so the
  // record can be checked against the blob as it is sent.
  v.record = manifest::sign_manifest_record(*coffer.signing_key, seq, platform::blake3::hash(v.manifest_blob));
  v.manifest = std::move(m);
  return v;
}

Owner start_owner(const OwnerCoffer& coffer, platform::net::Endpoint endpoint, OwnerOptions options) {
  auto serving = quay::serving::new_serving();
  auto activity = quay::activity::new_serving_state();
  auto [demand, notices] = share::files_keeper::keeper_notice_channel();
  auto probe = options.probe ? options.probe : local_network::declined::process_probe();
  auto handler = quay::handler::spawn_provider_events_task(serving, activity, options.relay_only_after, demand,
                                                           endpoint, probe, options.local_network_timing);
  const CofferId coffer_id(coffer.signing_key->public_key());
  // This slot is shared: the record server gets it here and `publisher.record` is pointed at it
  // below, before the publisher is copied into the owner. Without that assignment the server would
  // read a slot the publisher does not use.
  auto record = std::make_shared<quay::publisher::RecordSlot>();
  auto [reports_tx, reports_rx] = quay::report_protocol::report_queue();
  auto readers = std::make_shared<quay::report_protocol::PeersThatRead>();
  auto router =
      platform::net::Router::builder(endpoint)
          .accept(std::string(quay::handler::blobs_alpn), handler)
          .accept(std::string(quay::record_protocol::record_alpn),
                  std::make_shared<quay::record_protocol::RecordServer>(coffer_id, record, readers))
          .accept(std::string(quay::report_protocol::report_alpn),
                  std::make_shared<quay::report_protocol::ReportServer>(coffer_id, std::move(reports_tx)))
          .spawn();
  quay::publisher::MadeDisks disks(disk::new_disk_registry(std::make_shared<disk::SystemSteadyClock>()));
  auto publisher = quay::publisher::new_publisher(coffer.cache_folder, router, serving, disks, {});
  publisher.record = record;

  Owner owner{endpoint, publisher, activity, handler, std::move(notices), {}, 0, std::nullopt, options.made_store,
              std::move(reports_rx), nullptr, options.refused_paths, readers};
  // On this path `slot` is still null, `fixture_store` is empty and `corrupt_leaf_at` has no
  // effect.
  if (options.made_store) return owner;
  // The fixture store stands where the made store would.
  std::optional<quay_blobs::api::BlobStoreClient> client;
  if (options.corrupt_leaf_at) {
    owner.faulty_store = std::make_shared<quay_blobs::get::testing::TestStore>();
    owner.faulty_store->faults().corrupt_leaf_at = options.corrupt_leaf_at;
    client = owner.faulty_store->start(platform::runtime::Handle::current().executor());
  } else {
    client = quay_blobs::store::mem::mem_store_create({}).client();
  }
  // fetch_add returns the value before the increment: a counter at 4 gives key 4 and is left at 5,
  // so the next store gets another key.
  const std::uint64_t key = publisher.store_keys->fetch_add(1);
  quay::serving::register_store(*serving.state, key, *client);
  auto slot = transport::new_served_version_slot(manifest::outboards_dir(coffer.cache_folder), coffer.cipher);
  slot->on_changed = quay::made_store::forget_made_blob(serving.state, key, demand.downgrade());
  // The probe is kept in the serving state, so it holds the slot weakly and does not prolong its
  // life. Once the slot is gone, lock() gives null and the blob counts as not ready.
  std::weak_ptr<transport::ServedVersionSlot> weak_slot = slot;
  quay::serving::set_store_probe(*serving.state, key,
                                 quay::serving::Probe{quay::publisher::made_blobs_runtime(), [weak_slot](const Hash& h) {
                                                        auto s = weak_slot.lock();
                                                        return s && transport::served_blob_is_ready(*s, h);
                                                      }});
  {
    // `owner` already has its own copy of the publisher; the write goes through the `made_store`
    // pointer, so the copy sees the registration too.
    std::lock_guard lock(publisher.made_store->mutex);
    publisher.made_store->value = quay::publisher::MadeStoreRegistration{*client, key, nullptr};
  }
  owner.slot = std::move(slot);
  owner.fixture_key = key;
  owner.fixture_store = *client;
  return owner;
}

// The arguments are references used after a suspension, so the caller has to keep all three alive
// until the coroutine ends.
asio::awaitable<void> serve_owner_version(Owner& owner, const OwnerCoffer& coffer, const OwnerVersion& version) {
  auto served = co_await quay::publisher::publisher_serve_version(owner.publisher, version.manifest_blob,
                                                                 version.manifest, version.record);
  if (!served) throw std::runtime_error("serving the version: " + served.error().message());
  if (!owner.refused_paths.empty()) {
    // A blob the owner does not serve is refused.
    quay::serving::HashSet allowed{Hash(version.record.record.manifest_hash)};
    for (const auto& f : version.files) allowed.insert(f.hash);
    // Erasing is a second pass because the set is keyed by hash. If a refused file shares its hash
    // with another file, a single pass could insert it again; here it stays out for both. With
    // files a and b and b refused, the manifest and a remain.
    for (const auto& f : version.files) {
      if (std::ranges::find(owner.refused_paths, f.path) != owner.refused_paths.end()) allowed.erase(f.hash);
    }
    quay::serving::replace_allowed(*owner.publisher.serving.state, std::move(allowed));
  }
  transport::ServedVersion files;
  files.layout.root.path = coffer.folder;
  files.manifest = version.manifest;
  for (std::uint32_t i = 0; i < version.files.size(); ++i) {
    // The index `i` doubles as the manifest entry's position, since make_owner_version appends
    // files and entries in step. For a repeated hash, emplace keeps the first file.
    files.blobs.emplace(version.files[i].hash, transport::ServedBlob{version.files[i].plaintext_hash, i});
  }
  if (owner.made_store) {
    quay::made_store::install_served_version(owner.publisher, owner.handler->parts().demand.downgrade(), coffer.cipher,
                                             std::move(files));
    std::lock_guard lock(owner.publisher.made_store->mutex);
    owner.slot = quay::made_store::made_store_of(*owner.publisher.made_store->value).served;
    co_return;
  }
  quay::serving::HashSet ready;
  for (const auto& f : version.files) {
    if (owner.faulty_store) {
      owner.faulty_store->add(f.blob);
      ready.insert(f.hash);
      continue;
    }
    quay_blobs::protocol::ImportBytes import{quay_blobs::protocol::Bytes(f.blob), quay_blobs::protocol::BlobFormat::Raw,
                                             0};
    auto add = quay_blobs::api::blobs_import_bytes(*owner.fixture_store, std::move(import));
    auto tagged = co_await quay_blobs::api::add_progress_with_tag(std::move(add));
    // Throwing here leaves the slot's files and the ready set as they were, although the publisher
    // has already switched to the new version.
    if (!tagged) throw std::runtime_error("keeping a file's blob: " + tagged.error().message());
    ready.insert(f.hash);
  }
  {
    // The blobs are in the store by now, so no hash is marked ready ahead of its bytes. Both
    // replacements happen under one lock, so another holder of `files_mutex` cannot see the new
    // files beside the old ready set.
    std::lock_guard lock(owner.slot->files_mutex);
    owner.slot->files = std::move(files);
    quay::serving::replace_ready(*owner.publisher.serving.state, owner.fixture_key, std::move(ready));
  }
}

}  // namespace lumbrel_core::testing::owner
