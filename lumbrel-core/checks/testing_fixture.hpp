// A state database in a temporary tree, with helpers to add owned and
// received coffers, for the checks' tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "lumbrel-core/store/sqlite/open.hpp"
#include "lumbrel-core/testing/store_faults/faulty_state_store.hpp"
#include "platform/crypto/ed25519.hpp"
#include "platform/fs/testing/temp_dir.hpp"

namespace lumbrel_core::checks::testing {

namespace fs = std::filesystem;

// The id is the public half of a new key pair whose private half is dropped, so ids do not repeat
// between calls in practice.
inline CofferId fresh_id() { return CofferId(platform::crypto::Ed25519SigningKey::generate().public_key()); }

// Makes missing parent folders and replaces an existing file's content with a single byte.
inline void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

// The order of the fields matters: root is worked out from dir, and data from root. Destruction
// runs backwards, so the fixture lets go of both stores before the temporary folder goes.
struct Tree {
  platform::fs::testing::TempDir dir;
  // Resolves symbolic links in the temporary path, so that paths built from it compare equal to
  // resolved ones.
  fs::path root = fs::canonical(dir.path());
  fs::path data = root / "lumbrel" / "data";
  std::shared_ptr<store::StateStore> db;
  std::shared_ptr<lumbrel_core::testing::store_faults::FaultyStateStore> store;

  Tree() {
    fs::create_directories(data);
    auto opened = store::sqlite::open_state_database(data);
    if (!opened) ADD_FAILURE() << opened.error().message();
    db = *opened;
    // Wraps the same database as db: rows added through either are seen by both, while failures
    // injected here leave db unaffected.
    store = std::make_shared<lumbrel_core::testing::store_faults::FaultyStateStore>(db);
  }

  store::OwnedCoffer own(const std::string& name, store::CofferKind kind = store::CofferKind::Cli,
                         bool has_own_folder = true) {
    store::OwnedCoffer c;
    c.coffer_id = fresh_id();
    c.name = name;
    c.root_path = root / "coffers" / name;
    c.cipher = 1;
    c.kind = kind;
    c.has_own_folder = has_own_folder;
    // The folder is made on disk as well as recorded, unlike in join, which only stores the path.
    fs::create_directories(c.root_path);
    EXPECT_TRUE(store->insert_owned_coffer(c).has_value());
    return c;
  }

  store::LinkedEntry link(const store::OwnedCoffer& c, const fs::path& path, bool at_top = false) {
    store::LinkedEntry e;
    e.name = path.filename().string();
    e.path = path;
    // Read from the disk, so the entry must exist before it is linked or it is recorded as not
    // being a folder.
    e.is_dir = fs::is_directory(path);
    e.at_top = at_top;
    EXPECT_TRUE(store->add_linked_entry(c.coffer_id, e).has_value());
    return e;
  }

  // The kind defaults to App, the one that check_not_own_coffer refuses; pass Cli for a coffer it
  // lets through.
  store::JoinedCoffer join(const std::string& name, const fs::path& folder,
                           store::CofferKind kind = store::CofferKind::App) {
    store::JoinedCoffer j;
    j.coffer_id = fresh_id();
    j.output_dir = folder;
    j.kind = kind;
    j.name = name;
    EXPECT_TRUE(store->insert_joined_coffer(j).has_value());
    return j;
  }
};

}  // namespace lumbrel_core::checks::testing
