// A coffer owner for tests: a real folder made into a version (files hashed
// with their outboards, the manifest encrypted, the record signed), served
// by the real publisher, blob handler and router on an endpoint the test
// binds (loopback or QUIC).
//
// The files' made blobs come from a fixture store: a memory store holding
// each file's encrypted blob, registered in the served-blobs state with a
// probe that runs `served_blob_is_ready` over the owner's served version, as
// the made store is. A served file that changes is taken out of the store's
// ready blobs and reported to `notices` as `BlobForgotten`. With
// `made_store` the real made store makes them instead.
//
// Everything here runs on the test's runtime; making a version reads files
// and must run on a blocking thread or outside the runtime.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "lumbrel-core/blob/cipher.hpp"
#include "lumbrel-core/local_network/declined/declined.hpp"
#include "lumbrel-core/manifest/record/record.hpp"
#include "lumbrel-core/manifest/types/manifest_types.hpp"
#include "lumbrel-core/share/files_keeper/notice.hpp"
#include "lumbrel-core/transport/quay/activity/counters.hpp"
#include "lumbrel-core/transport/quay/handler/handler.hpp"
#include "lumbrel-core/transport/quay/made_store/install.hpp"
#include "lumbrel-core/transport/quay/publisher/publisher.hpp"
#include "lumbrel-core/transport/quay/record_protocol/record_protocol.hpp"
#include "lumbrel-core/transport/quay/report_protocol/report_protocol.hpp"
#include "lumbrel-core/transport/served_version.hpp"
#include "platform/crypto/ed25519.hpp"
#include "platform/net/endpoint.hpp"
#include "quay-blobs/get/testing/test_store.hpp"

namespace lumbrel_core::testing::owner {

using quay_blobs::hash::Hash;

struct OwnerCoffer {
  std::filesystem::path folder;        // what is shared
  std::filesystem::path cache_folder;  // its "outboards" folder is made inside
  std::shared_ptr<const blob::BlobCipher> cipher;
  platform::crypto::SecretKey32 cipher_key;  // the coffer key a link carries
  std::shared_ptr<const platform::crypto::Ed25519SigningKey> signing_key;
};

// A coffer with a fresh key and the XChaCha20-Poly1305 cipher.
OwnerCoffer new_owner_coffer(std::filesystem::path folder, std::filesystem::path cache_folder);

struct OwnerFile {
  std::string path;  // coffer path
  std::vector<std::uint8_t> plaintext;
  std::vector<std::uint8_t> blob;  // the made blob
  Hash hash;
  std::array<std::uint8_t, 32> plaintext_hash{};
};

struct OwnerVersion {
  std::shared_ptr<const manifest::Manifest> manifest;
  std::vector<std::uint8_t> manifest_blob;
  manifest::SignedManifestRecord record;
  std::vector<OwnerFile> files;  // in manifest order
};

// Every regular file below the coffer's folder, in path order; `partial`
// marks the version as published before every file was ready. Blocking.
OwnerVersion make_owner_version(const OwnerCoffer& coffer, std::string name, std::uint64_t seq, bool partial = false);

struct OwnerOptions {
  // The made store makes the files' blobs, instead of the fixture store.
  bool made_store = false;
  std::chrono::nanoseconds relay_only_after = transport::quay::handler::relay_only_after_default;
  transport::quay::local_network::LocalNetworkTiming local_network_timing;
  std::shared_ptr<local_network::declined::SharedProbe> probe;  // the process's when empty
  // The fixture store flips the first byte of the leaf at this offset of
  // every blob it sends (a damaged copy); `Owner::faulty_store` can heal it.
  std::optional<std::uint64_t> corrupt_leaf_at;
  // The owner refuses to send the blobs of the files at these coffer paths
  // (code 1, as for a blob it does not serve), in every version it serves.
  std::vector<std::string> refused_paths;
};

struct Owner {
  platform::net::Endpoint endpoint;
  transport::quay::publisher::Publisher publisher;
  transport::quay::activity::Activity activity;
  std::shared_ptr<transport::quay::handler::BlobsHandler> handler;
  share::files_keeper::KeeperNoticeReceiver notices;
  transport::SharedServedVersionSlot slot;
  std::uint64_t fixture_key = 0;
  std::optional<quay_blobs::api::BlobStoreClient> fixture_store;
  // The made store serves the files (its slot is `slot` once a version is).
  bool made_store = false;
  // The sealed reports that readers handed in, as the keeper would take them.
  std::optional<transport::quay::report_protocol::ReportReceiver> reports;
  // Set with `corrupt_leaf_at`: the fixture store that misbehaves.
  std::shared_ptr<quay_blobs::get::testing::TestStore> faulty_store;
  // From `OwnerOptions::refused_paths`.
  std::vector<std::string> refused_paths;
  // The peers the record server answered with the record.
  std::shared_ptr<transport::quay::report_protocol::PeersThatRead> readers;
};

// Builds the serving of `coffer` on `endpoint` and starts its router with
// the blob, record and report protocols. No version is served yet.
Owner start_owner(const OwnerCoffer& coffer, platform::net::Endpoint endpoint, OwnerOptions options = {});

// Serves `version`: the publisher switches to it, then the fixture store
// takes the files' blobs and the served version its files.
asio::awaitable<void> serve_owner_version(Owner& owner, const OwnerCoffer& coffer, const OwnerVersion& version);

}  // namespace lumbrel_core::testing::owner
