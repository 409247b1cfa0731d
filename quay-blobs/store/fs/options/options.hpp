// FsStoreOptions: the settings of one file store, made once from its root
// folder and shared read-only by every actor and task of the store; and the
// names of the files the store keeps for each blob.
//
// In `data_dir`, per blob, named by its hash in 64 lowercase hex digits:
//   ".data"     the blob's bytes (sparse while incomplete)
//   ".obao4"    its outboard (the 64-byte hash pairs of its tree)
//   ".sizes4"   incomplete blobs: one little-endian u64 size per chunk group
//   ".bitfield" incomplete blobs: checksum and encoded bitfield
// In `temp_dir`: imports under way, 32 random hex digits + ".temp".
//
// Pure values and functions: nothing here touches the disk.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "quay-blobs/protocol/types.hpp"

namespace quay_blobs::store::fs::options {

using protocol::Hash;

// How the metadata actor groups commands into transactions.
struct BatchOptions {
  std::size_t read_batch_limit = 10000;
  std::size_t write_batch_limit = 1000;
  std::chrono::milliseconds read_batch_time{1000};
  std::chrono::milliseconds write_batch_time{500};
};

// A garbage-collection setting; a file store never has one.
struct GcConfig {};

struct FsStoreOptions {
  std::filesystem::path data_dir;
  std::filesystem::path temp_dir;
  BatchOptions batch;
  std::optional<GcConfig> gc;
  // Data (and outboards) of at most this many bytes live in the database.
  std::uint64_t max_data_inlined = 16384;
  std::uint64_t max_outboard_inlined = 16384;
};

// The only maker of options: "data" and "temp" below `root`, no collection.
FsStoreOptions fs_store_options_new(const std::filesystem::path& root);

std::filesystem::path data_path(const FsStoreOptions& options, const Hash& hash);
std::filesystem::path outboard_path(const FsStoreOptions& options, const Hash& hash);
std::filesystem::path sizes_path(const FsStoreOptions& options, const Hash& hash);
std::filesystem::path bitfield_path(const FsStoreOptions& options, const Hash& hash);
// A fresh name in `temp_dir` from the system's strong random source; the
// caller creates the file.
std::filesystem::path temp_file_path(const FsStoreOptions& options);

}  // namespace quay_blobs::store::fs::options
