/*
 * Checks the credential-backed key store, the self-test that decides whether a store can be relied
 * on, and the making of reader keys. Most tests work on MemoryKeyStore, whose credentials member
 * lets them arm failures, count calls and look at raw entries beneath the key store.
 * ScriptedKeyStore goes one layer higher and changes what a read answers, for faults that the
 * in-memory layer is not asked to produce. Expected messages are compared in full, so a change of
 * wording in the errors has to be made here too.
 */
#include <gtest/gtest.h>

#include <functional>

#include "lumbrel-core/keys/credential_key_store.hpp"
#include "lumbrel-core/keys/reader_key.hpp"
#include "lumbrel-core/keys/self_test.hpp"
#include "lumbrel-core/keys/testing/memory_key_store.hpp"
#include "platform/log/testing/capture.hpp"

namespace lumbrel_core::keys {
namespace {

using platform::secrets::CredentialError;
using platform::secrets::CredentialErrorKind;
using platform::secrets::Persistence;
using Op = platform::secrets::MemoryCredentialStore::Op;
using testing::MemoryKeyStore;

std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t fill) { return std::vector<std::uint8_t>(n, fill); }

// Ids with the same fill are equal, so the default gives one coffer throughout; pass another fill
// to get a second coffer.
CofferId some_id(std::uint8_t fill = 7) {
  CofferId::Bytes b;
  b.fill(fill);
  return CofferId(b);
}

TEST(CredentialKeyStore, KeepsSecretsUnderServiceLumbrelAndTheEntryName) {
  MemoryKeyStore m;
  const SecretName name = SecretName::coffer_key(some_id());
  // Absence is an answer, not an error: get succeeds with an empty optional.
  EXPECT_EQ(m.store->get(name).value(), std::nullopt);
  EXPECT_TRUE(m.store->delete_(name));  // absent counts as deleted

  ASSERT_TRUE(m.store->set(name, bytes(32, 1)));
  // Looks beneath the key store to fix the service and user under which entries are filed.
  // Changing either would leave secrets that are already stored out of reach.
  EXPECT_EQ(m.credentials->peek({"lumbrel", name.entry_name()}), bytes(32, 1));
  EXPECT_EQ(m.store->get(name).value()->size(), 32u);
  // The second value is shorter than the first, so exactly five bytes must remain, with nothing
  // left of the 32 written before.
  ASSERT_TRUE(m.store->set(name, bytes(5, 2)));  // overwrites
  EXPECT_EQ(m.peek(name), bytes(5, 2));
  ASSERT_TRUE(m.store->delete_(name));
  EXPECT_EQ(m.credentials->size(), 0u);
}

// Of the three kinds tried, UntilDelete alone counts as keeping secrets; surviving until a reboot
// is not enough.
TEST(CredentialKeyStore, AnswersLosesSecretsFromThePersistence) {
  EXPECT_FALSE(MemoryKeyStore(Persistence::UntilDelete).store->loses_secrets());
  EXPECT_TRUE(MemoryKeyStore(Persistence::ProcessOnly).store->loses_secrets());
  EXPECT_TRUE(MemoryKeyStore(Persistence::UntilReboot).store->loses_secrets());
}

TEST(CredentialKeyStore, ClassifiesEveryFailureOfTheLayer) {
  struct Case {
    CredentialErrorKind kind;
    const char* text;
    std::string message;
  };
  const std::string s = "the Windows Credential Manager";
  // Platform failures are told apart by the code inside their text. The -1280 case guards the
  // match on -128: a plain search for "-128" would also hit it and wrongly report that the user
  // chose Deny.
  const Case cases[] = {
      {CredentialErrorKind::PlatformFailure, "OSStatus (code: -25308, message: locked)",
       "access to " + s + " was denied or it is locked: the keychain is locked until you log in"},
      {CredentialErrorKind::PlatformFailure, "OSStatus (code: -128, message: cancelled)",
       "you chose Deny, so Lumbrel could not read its keys in " + s},
      {CredentialErrorKind::PlatformFailure, "code: -1280, other", s + " failed: platform failure: code: -1280, other"},
      {CredentialErrorKind::NoStorageAccess, "the collection is locked",
       "access to " + s + " was denied or it is locked: the collection is locked"},
      {CredentialErrorKind::NoDefaultStore, "", "no secure storage available (" + s + "): no store was configured"},
      {CredentialErrorKind::NoEntry, "", s + " failed: entry not found"},
      {CredentialErrorKind::BadEncoding, "", s + " failed: stored value has a bad encoding"},
      {CredentialErrorKind::BadDataFormat, "", s + " failed: stored value has a bad format"},
      {CredentialErrorKind::BadStoreFormat, "", s + " failed: store has a bad format"},
      {CredentialErrorKind::TooLong, "", s + " failed: value too long"},
      {CredentialErrorKind::Invalid, "user", s + " failed: invalid argument"},
      {CredentialErrorKind::Ambiguous, "", s + " failed: more than one matching entry"},
      {CredentialErrorKind::NotSupportedByStore, "", s + " failed: not supported by the store"},
      {CredentialErrorKind::Other, "", s + " failed: unknown error"},
  };
  // The store's name is just inserted into the message. That is why keychain codes are recognised
  // here under the name of the Windows store.
  for (const Case& c : cases) EXPECT_EQ(classify_secret_store_error(s, CredentialError{c.kind, c.text}).message(), c.message);
}

TEST(CredentialKeyStore, ReportsFailuresOfEachOperationClassified) {
  MemoryKeyStore m;
  const SecretName name = SecretName::node_key();
  const CredentialError locked{CredentialErrorKind::NoStorageAccess, "locked"};
  // Failures are armed per operation, so the three can be set up together and each waits for its
  // own call.
  m.credentials->fail_next(Op::Get, locked);
  m.credentials->fail_next(Op::Set, {CredentialErrorKind::NoEntry, ""});  // set classifies even "no entry"
  m.credentials->fail_next(Op::Delete, locked);
  EXPECT_EQ(m.store->get(name).error().message(), "access to the test store was denied or it is locked: locked");
  EXPECT_EQ(m.store->set(name, bytes(32, 0)).error().message(), "the test store failed: entry not found");
  EXPECT_TRUE(m.store->delete_(name).error().is<KeyStoreError::AccessDenied>());
}

TEST(OpenKeyStore, OpensTheSecretServiceAndRefusesTheOthers) {
  auto opened = open_key_store(this_system_backend());
  ASSERT_TRUE(opened);
  EXPECT_EQ((*opened)->describe(), "the Secret Service");
  EXPECT_FALSE((*opened)->loses_secrets());

  const std::string why = "this system does not have it, or it needs a passphrase";
  struct Case {
    SecretBackend backend;
    std::string message;
  };
  // The key file's description includes its path, while the other backends have fixed names. All
  // four share the same reason.
  const Case cases[] = {
      {SecretBackend::key_file("/home/ann/k"), "no secure storage available (the key file /home/ann/k): " + why},
      {{SecretBackend::Kind::Keychain, {}}, "no secure storage available (the macOS keychain): " + why},
      {{SecretBackend::Kind::ProtectedKeychain, {}}, "no secure storage available (the macOS data protection keychain): " + why},
      {{SecretBackend::Kind::CredentialManager, {}}, "no secure storage available (the Windows Credential Manager): " + why},
  };
  for (const Case& c : cases) {
    auto refused = open_key_store(c.backend);
    ASSERT_FALSE(refused);
    // The refusal is a setup error wrapping the store's error, yet its message is the inner one
    // with nothing added.
    EXPECT_TRUE(refused.error().is<errors::SetupError::Secret>());
    EXPECT_EQ(refused.error().message(), c.message);
  }
}

// Wraps a store and lets a test change what `get` answers, call by call.
class ScriptedKeyStore final : public KeyStore {
 public:
  using GetResult = std::expected<std::optional<SecretBuffer>, KeyStoreError>;
  // Holds the inner store by reference, so that store must outlive this one. Everything except get
  // is passed straight on.
  ScriptedKeyStore(const KeyStore& inner, std::function<GetResult(int call, GetResult real)> on_get)
      : inner_(inner), on_get_(std::move(on_get)) {}

  std::string describe() const override { return inner_.describe(); }
  bool loses_secrets() const override { return inner_.loses_secrets(); }
  std::expected<void, KeyStoreError> set(const SecretName& n, std::span<const std::uint8_t> s) const override {
    return inner_.set(n, s);
  }
  // The inner store is really read on each call, and the script then returns that answer or
  // replaces it. Calls are numbered from 1.
  GetResult get(const SecretName& n) const override { return on_get_(++gets_, inner_.get(n)); }
  std::expected<void, KeyStoreError> delete_(const SecretName& n) const override {
    ++deletes;
    return inner_.delete_(n);
  }

  // Counts attempts, including those that fail. It is mutable because the KeyStore operations are
  // const.
  mutable int deletes = 0;

 private:
  const KeyStore& inner_;
  std::function<GetResult(int, GetResult)> on_get_;
  mutable int gets_ = 0;
};

KeyStoreError failure() { return KeyStoreError::Backend{"the test store", "broken"}; }

TEST(SelfTest, PassesOnASoundStoreAndLeavesNothingBehind) {
  MemoryKeyStore m;
  ASSERT_TRUE(self_test_key_store(*m.store));
  // The self-test writes one entry of its own and must remove it again, or each run would leave an
  // entry in the user's store.
  EXPECT_EQ(m.credentials->size(), 0u);
  EXPECT_EQ(m.credentials->calls(Op::Set), 1u);
}

TEST(SelfTest, RefusesAStoreThatLosesSecretsBeforeWriting) {
  MemoryKeyStore m(Persistence::ProcessOnly);
  auto r = self_test_key_store(*m.store);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the test store does not keep secrets across restarts, so keys would be lost");
  // A store that loses secrets is refused on its own word, before anything is written to it.
  EXPECT_EQ(m.credentials->calls(Op::Set), 0u);
}

TEST(SelfTest, FindsEachWayAStoreCanFail) {
  using GetResult = ScriptedKeyStore::GetResult;
  // Resizes the stored value to n bytes: 31 cuts off the last byte, 33 appends a zero. The 33-byte
  // case catches a comparison that looks at the first 32 bytes alone.
  const auto truncated = [](std::size_t n) {
    return [n](int call, GetResult real) -> GetResult {
      // Just the first read is altered, and just when it found something. The read after the
      // delete must tell the truth, or the case would fail for another reason.
      if (call != 1 || !real || !real->has_value()) return real;
      auto b = (*real)->bytes();
      std::vector<std::uint8_t> v(b.begin(), b.end());
      v.resize(n, 0);
      return std::optional<SecretBuffer>(SecretBuffer(v));
    };
  };
  struct Case {
    const char* what;
    std::function<GetResult(int, GetResult)> on_get;
    std::string message;
  };
  const std::string unreliable = "the test store did not give back what was written to it: ";
  // In the self-test, read 1 follows the write and read 2 follows the delete. The call number in
  // each script picks which of the two goes wrong.
  const Case cases[] = {
      {"31 bytes back", truncated(31), unreliable + "a test entry came back with different content"},
      {"33 bytes back", truncated(33), unreliable + "a test entry came back with different content"},
      {"other bytes back",
       [](int call, GetResult real) -> GetResult {
         // The length is right and the content is not, so checking the size would not be enough.
         if (call != 1) return real;
         return std::optional<SecretBuffer>(SecretBuffer(bytes(32, 0)));
       },
       unreliable + "a test entry came back with different content"},
      {"nothing back", [](int call, GetResult real) -> GetResult {
         if (call == 1) return std::optional<SecretBuffer>();
         return real;
       },
       unreliable + "a test entry was written but could not be found"},
      {"read fails", [](int call, GetResult real) -> GetResult {
         if (call == 1) return std::unexpected(failure());
         return real;
       },
       "the test store failed: broken"},
      {"second read fails", [](int call, GetResult real) -> GetResult {
         // The delete has already happened by this read, so what fails is the check that the entry
         // is gone.
         if (call == 2) return std::unexpected(failure());
         return real;
       },
       "the test store failed: broken"},
  };
  for (const Case& c : cases) {
    // Declared before the wrapper that refers to it, so it is destroyed after it.
    MemoryKeyStore m;
    ScriptedKeyStore store(*m.store, c.on_get);
    auto r = self_test_key_store(store);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
    EXPECT_EQ(store.deletes, 1) << c.what;  // the entry is removed even when reading failed
    EXPECT_EQ(m.credentials->size(), 0u) << c.what;
  }
}

TEST(SelfTest, ReportsWriteAndDeleteFailuresAndEntriesThatStay) {
  {
    MemoryKeyStore m;
    // A failed write ends the self-test with the store's own error, not with a claim that the
    // store is unreliable.
    m.credentials->fail_next(Op::Set, {CredentialErrorKind::TooLong, ""});
    EXPECT_EQ(self_test_key_store(*m.store).error().message(), "the test store failed: value too long");
  }
  {
    MemoryKeyStore m;
    m.credentials->fail_next(Op::Delete, {CredentialErrorKind::NoStorageAccess, "locked"});
    EXPECT_TRUE(self_test_key_store(*m.store).error().is<KeyStoreError::AccessDenied>());
  }
  {
    MemoryKeyStore m;
    // Deletes report success but the entry stays. The second read is what notices, which is why
    // the self-test reads again after deleting.
    m.credentials->ignore_deletes(true);
    EXPECT_EQ(self_test_key_store(*m.store).error().message(),
              "the test store did not give back what was written to it: a deleted test entry is still there");
  }
  {
    // A read that fails hides a failed delete: the read's error is the one reported.
    MemoryKeyStore m;
    m.credentials->fail_next(Op::Get, {CredentialErrorKind::Other, ""});
    m.credentials->fail_next(Op::Delete, {CredentialErrorKind::NoStorageAccess, "locked"});
    EXPECT_EQ(self_test_key_store(*m.store).error().message(), "the test store failed: unknown error");
  }
}

TEST(ReaderKey, IsMadeOnceAndThenReadBack) {
  MemoryKeyStore m;
  const CofferId id = some_id();
  auto first = ensure_reader_key(*m.store, id);
  ASSERT_TRUE(first);
  const auto stored = m.peek(SecretName::reader_key(id));
  ASSERT_TRUE(stored);
  // The stored entry is the raw seed, so the same key can be rebuilt from it on the next call.
  EXPECT_TRUE(std::equal(stored->begin(), stored->end(), first->seed().bytes().begin()));
  auto second = ensure_reader_key(*m.store, id);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->public_key(), first->public_key());
  // Two calls made one write. The check stands before the call for another coffer, which writes a
  // second key.
  EXPECT_EQ(m.credentials->calls(Op::Set), 1u);
  EXPECT_NE(ensure_reader_key(*m.store, some_id(8))->public_key(), first->public_key());
}

TEST(ReaderKey, ReplacesADamagedKeyWithOneWarning) {
  // Capturing starts before the damaged key is read, so that the warning is caught.
  platform::log::testing::CaptureLog log("warn");
  MemoryKeyStore m;
  const CofferId id = some_id();
  // A seed has 32 bytes, so 16 cannot be a key and the entry counts as damaged.
  m.put(SecretName::reader_key(id), bytes(16, 9));
  auto made = ensure_reader_key(*m.store, id);
  ASSERT_TRUE(made);
  EXPECT_EQ(m.peek(SecretName::reader_key(id))->size(), 32u);
  // The replacement was stored, so this call reads it back instead of making a third key. It also
  // adds no warning, as the count of one below covers both calls.
  EXPECT_EQ(ensure_reader_key(*m.store, id)->public_key(), made->public_key());
  EXPECT_EQ(log.count("a received coffer's reader key was damaged; a new one is made"), 1u);
  EXPECT_EQ(log.count("lumbrel_core::received"), 1u);
}

TEST(ReaderKey, PassesStoreFailuresOn) {
  MemoryKeyStore m;
  // A failed read must not be taken for absence: a new key would then overwrite one that may exist
  // and merely could not be read.
  m.credentials->fail_next(Op::Get, {CredentialErrorKind::Other, ""});
  EXPECT_FALSE(ensure_reader_key(*m.store, some_id()));
  // Here the read finds nothing and saving the new key fails. Returning that key anyway would hand
  // out one that cannot be found again.
  m.credentials->fail_next(Op::Set, {CredentialErrorKind::Other, ""});
  EXPECT_FALSE(ensure_reader_key(*m.store, some_id()));
  // Covers both calls: neither left an entry behind.
  EXPECT_EQ(m.credentials->size(), 0u);
}

}  // namespace
}  // namespace lumbrel_core::keys
