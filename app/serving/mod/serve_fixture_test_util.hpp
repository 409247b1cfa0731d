// For the serving tests: files written and read whole, and an app fixture
// with a device set up in a memory key store and one coffer made as the
// program makes them, served over 127.0.0.1.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/serving/mod/counting_awake_test_util.hpp"
#include "app/serving/mod/serve.hpp"
#include "app/testing/fakes.hpp"
#include "lumbrel-core/blob/format.hpp"
#include "lumbrel-core/blob/whole.hpp"
#include "lumbrel-core/coffer_life/coffer_life.hpp"
#include "lumbrel-core/keys/testing/memory_key_store.hpp"
#include "lumbrel-core/locks/lock_files.hpp"
#include "lumbrel-core/manifest/format/format.hpp"
#include "lumbrel-core/share/latest/latest.hpp"

namespace lumbrel_app::serving::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Makes the parent folders and replaces any earlier content with size copies of fill. The stream
// is a temporary that closes at the end of the statement, so the bytes are written out before the
// function returns.
inline void write_file(const fs::path& path, std::size_t size, char fill = 'x') {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(size, fill);
}

// A missing file reads as an empty vector, not as an error.
inline Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The members are built in order, so the app and the key store exist before the constructor body
// fills in coffer.
struct ServeFixture {
  lumbrel_app::testing::AppFixture f;
  lumbrel_core::keys::testing::MemoryKeyStore keys;
  lumbrel_core::keys::CofferKeys coffer;
  serving::testing::CountingAwake awake;

  ServeFixture() {
    auto& store = *f.state->store;
    // Throws because gtest's ASSERT macros return from the function and cannot be used in a
    // constructor.
    if (!lumbrel_core::keys::set_up_device(store, f.data_dir, *keys.store, lumbrel_core::store::SecretBackend{})) {
      throw std::runtime_error("device set-up");
    }
    coffer = lumbrel_core::coffer_life::create_owned_coffer(store, *keys.store, f.data_dir, "Holiday").value();
  }
  const fs::path& root() const { return coffer.coffer.root_path; }
  CofferId id() const { return coffer.coffer.coffer_id; }

  // key_store_tested stays empty, so each serve tests the store unless the test sets it.
  ServeOptions options() const {
    ServeOptions o;
    // Each opening makes a new store object over the same credentials, so it finds the secrets
    // written at device set-up.
    o.open_secrets = [credentials = keys.credentials](StateStore&) -> std::expected<std::unique_ptr<KeyStore>, AppError> {
      return std::make_unique<lumbrel_core::keys::CredentialKeyStore>(credentials, "the test store");
    };
    // Port 0 is replaced by the kept port, so serving the coffer a second time first tries the
    // port of the first.
    o.bind_addrs = {platform::net::SocketAddr(asio::ip::address_v4::loopback(), 0)};
    // A test that binds every interface still asks no router of the machine's network.
    o.map_port = false;
    o.keep_awake = awake.requester();
    // Short waits, so that a test sees a change published soon after writing it.
    o.timings.debounce = 50ms;
    o.timings.settle = 20ms;
    o.timings.retry = 1s;
    o.address_wait = 2s;
    return o;
  }

  asio::awaitable<std::expected<std::shared_ptr<state::RunningSharing>, AppError>> serve(ServeOptions o) {
    co_return co_await serve_coffer(*f.app, f.data_dir, f.state->store, id(), std::move(o));
  }

  // The manifest of "latest-manifest.blob", opened with the coffer's key.
  lumbrel_core::manifest::Manifest latest_manifest() const {
    const auto cache = coffer_cache_folder(f.data_dir, id());
    auto blob = read_file(cache / lumbrel_core::share::latest::latest_manifest_name);
    // The coffer's row names its cipher by one byte. An unknown byte must not occur here, as the
    // result is dereferenced unchecked, while a blob that fails to decrypt throws from value().
    auto cipher = lumbrel_core::blob::make_blob_cipher(
        *lumbrel_core::blob::cipher_id_from_byte(coffer.coffer.cipher), coffer.coffer_key);
    auto plain = lumbrel_core::blob::decrypt_blob(*cipher, blob).value();
    return lumbrel_core::manifest::decode_manifest(plain).value();
  }

  // Tries to take the lock and drops it again on return, so it answers for this moment only. Both
  // an error and a lock held elsewhere give false.
  bool share_lock_free() const {
    auto lock = lumbrel_core::locks::try_lock_file(lumbrel_core::locks::share_lock_path(f.data_dir, id()));
    return lock && lock->has_value();
  }
};

}  // namespace lumbrel_app::serving::testing
