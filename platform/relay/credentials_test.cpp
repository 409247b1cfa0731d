/*
 * Checks server credentials against real key files, in a temporary directory that each test makes
 * and removes: a key file is made once, keeps its pin, and is refused when it does not parse.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/relay/tls.hpp"

namespace platform::relay {
namespace {

struct TempDir {
  TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "relay-cred-XXXXXX").string();
    path = ::mkdtemp(templ.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

TEST(RelayCredentials, SelfSignedKeyIsMadeOnceAndKeepsItsPin) {
  TempDir dir;
  const auto key = (dir.path / "relay.key").string();
  auto first = ServerCredentials::self_signed(key);
  ASSERT_TRUE(first) << first.error();
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Reads the file the first call wrote. The certificate is new, but the pin covers only the
  // public key.
  auto again = ServerCredentials::self_signed(key);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->pin(), first->pin());
  auto other = ServerCredentials::ephemeral();
  ASSERT_TRUE(other) << other.error();
  EXPECT_NE(other->pin(), first->pin());
}

TEST(RelayCredentials, RefusesAKeyFileItCannotRead) {
  TempDir dir;
  const auto key = (dir.path / "relay.key").string();
  std::ofstream(key) << "not a key\n";
  // A file that is there but holds no key gives an error, not a new key.
  EXPECT_FALSE(ServerCredentials::self_signed(key));
  EXPECT_FALSE(ServerCredentials::from_files((dir.path / "absent.pem").string(), key));
}

}  // namespace
}  // namespace platform::relay
