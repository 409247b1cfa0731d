/*
 * Seals and opens blob chunks one at a time behind one interface, with a pass-through cipher and a
 * keyed one. The calls that return vectors size a buffer and hand over to the virtual calls that
 * fill a given span. A new blob starts with its header, which carries a nonce prefix taken from
 * the plaintext's hash. The keyed cipher builds each chunk's nonce from that prefix, the chunk's
 * index and its last flag, so opening a chunk takes the same three values as sealing it.
 */
#include "lumbrel-core/blob/cipher.hpp"

#include <algorithm>
#include <cstring>

#include "platform/crypto/aead.hpp"

namespace lumbrel_core::blob {

namespace aead = platform::crypto::xchacha20poly1305;
using platform::crypto::SecretKey32;

std::expected<std::vector<std::uint8_t>, BlobFormatError> BlobCipher::encrypt_chunk(
    const BlobHeader& header, std::uint32_t index, bool last, std::span<const std::uint8_t> plaintext) const {
  std::vector<std::uint8_t> out(plaintext.size() + tag_len());
  if (auto ok = encrypt_chunk_into(header, index, last, plaintext, out); !ok) return std::unexpected(ok.error());
  return out;
}

std::expected<std::vector<std::uint8_t>, BlobFormatError> BlobCipher::decrypt_chunk(
    const BlobHeader& header, std::uint32_t index, bool last, std::span<const std::uint8_t> sealed) const {
  // Must come before the subtraction below: sizes are unsigned, so 15 - 16 would wrap to a huge
  // buffer size.
  if (sealed.size() < tag_len()) return std::unexpected(BlobFormatError::Truncated{});
  std::vector<std::uint8_t> out(sealed.size() - tag_len());
  if (auto ok = decrypt_chunk_into(header, index, last, sealed, out); !ok) return std::unexpected(ok.error());
  return out;
}

namespace {

// Holds no key and ignores header, index and last flag, so neither chunk operation can fail.
class NoneCipher final : public BlobCipher {
 public:
  std::uint8_t id() const override { return static_cast<std::uint8_t>(CipherId::None); }
  std::size_t nonce_prefix_len() const override { return 0; }
  std::size_t tag_len() const override { return 0; }
  std::vector<std::uint8_t> nonce_prefix(const platform::blake3::Hash&) const override { return {}; }

  std::expected<void, BlobFormatError> encrypt_chunk_into(const BlobHeader&, std::uint32_t, bool,
                                                          std::span<const std::uint8_t> plaintext,
                                                          std::span<std::uint8_t> out) const override {
    // An empty chunk may come as a null span: nothing to copy, and memmove
    // must not see the null pointer.
    if (!plaintext.empty() && out.data() != plaintext.data()) std::memmove(out.data(), plaintext.data(), plaintext.size());
    return {};
  }
  std::expected<void, BlobFormatError> decrypt_chunk_into(const BlobHeader&, std::uint32_t, bool,
                                                          std::span<const std::uint8_t> sealed,
                                                          std::span<std::uint8_t> out) const override {
    // In place there is nothing to move; otherwise memmove also copes with buffers that partly
    // overlap.
    if (!sealed.empty() && out.data() != sealed.data()) std::memmove(out.data(), sealed.data(), sealed.size());
    return {};
  }
};

// Different contexts give unrelated keys from the same coffer key, so the two uses never share
// one.
SecretKey32 derive(std::string_view context, const SecretKey32& coffer_key) {
  platform::blake3::Hash derived = platform::blake3::derive_key(context, coffer_key.bytes());
  SecretKey32 key(derived);
  // The plain array is a second copy of the key and would otherwise stay behind on the stack.
  platform::crypto::wipe(derived.data(), derived.size());
  return key;
}

class XChaChaCipher final : public BlobCipher {
 public:
  explicit XChaChaCipher(const SecretKey32& coffer_key)
      : blob_key_(derive(blob_key_context, coffer_key)),
        nonce_prefix_key_(derive(nonce_prefix_key_context, coffer_key)) {}

  std::uint8_t id() const override { return static_cast<std::uint8_t>(CipherId::XChaCha20Poly1305); }
  std::size_t nonce_prefix_len() const override { return xchacha_nonce_prefix_len; }
  std::size_t tag_len() const override { return xchacha_tag_len; }

  // One blob key serves all blobs of a coffer, so the prefix has to change with the plaintext;
  // otherwise two contents would be sealed under the same nonce. Of the 32-byte keyed hash the
  // first 19 bytes are kept.
  std::vector<std::uint8_t> nonce_prefix(const platform::blake3::Hash& plaintext_hash) const override {
    const platform::blake3::Hash h = platform::blake3::keyed_hash(nonce_prefix_key_.array(), plaintext_hash);
    return {h.begin(), h.begin() + xchacha_nonce_prefix_len};
  }

  std::expected<void, BlobFormatError> encrypt_chunk_into(const BlobHeader& header, std::uint32_t index, bool last,
                                                          std::span<const std::uint8_t> plaintext,
                                                          std::span<std::uint8_t> out) const override {
    auto nonce = chunk_nonce(header, index, last);
    if (!nonce) return std::unexpected(nonce.error());
    // The header goes in as associated data: it is not encrypted, but a chunk opens only with the
    // very same header bytes.
    aead::seal(blob_key_, *nonce, header.bytes(), plaintext, out);
    return {};
  }

  std::expected<void, BlobFormatError> decrypt_chunk_into(const BlobHeader& header, std::uint32_t index, bool last,
                                                          std::span<const std::uint8_t> sealed,
                                                          std::span<std::uint8_t> out) const override {
    auto nonce = chunk_nonce(header, index, last);
    if (!nonce) return std::unexpected(nonce.error());
    // The size test runs first, so a chunk too short for a tag never reaches the AEAD. Here it
    // counts as Authentication, whereas decrypt_chunk reports Truncated before calling.
    if (sealed.size() < xchacha_tag_len || !aead::open(blob_key_, *nonce, header.bytes(), sealed, out)) {
      return std::unexpected(BlobFormatError::Authentication{index});
    }
    return {};
  }

 private:
  // Lays out the 24-byte nonce: prefix in bytes 0 to 18, index in 19 to 22 with the high byte
  // first, last flag in 23. Index 300 becomes 00 00 01 2C. Changing this layout would make
  // existing blobs unreadable.
  static std::expected<aead::Nonce, BlobFormatError> chunk_nonce(const BlobHeader& header, std::uint32_t index,
                                                                 bool last) {
    const auto prefix = header.nonce_prefix();
    // A longer prefix would run into the index bytes and a shorter one would leave nonce bytes
    // unset. A None header, with its empty prefix, ends here.
    if (prefix.size() != xchacha_nonce_prefix_len) {
      return std::unexpected(BlobFormatError::InvalidNoncePrefix{xchacha_nonce_prefix_len, prefix.size()});
    }
    aead::Nonce nonce;
    std::copy(prefix.begin(), prefix.end(), nonce.begin());
    nonce[19] = static_cast<std::uint8_t>(index >> 24);
    nonce[20] = static_cast<std::uint8_t>(index >> 16);
    nonce[21] = static_cast<std::uint8_t>(index >> 8);
    nonce[22] = static_cast<std::uint8_t>(index);
    // Because of this flag a blob cut at a chunk border fails: its new final chunk was sealed with
    // 0 but is opened with 1.
    nonce[23] = last ? 0x01 : 0x00;
    return nonce;
  }

  SecretKey32 blob_key_;
  SecretKey32 nonce_prefix_key_;
};

}  // namespace

// Any id but None gets the keyed cipher, so a new CipherId needs its own branch here. None ignores
// the coffer key.
std::shared_ptr<const BlobCipher> make_blob_cipher(CipherId id, const SecretKey32& coffer_key) {
  if (id == CipherId::None) return std::make_shared<NoneCipher>();
  return std::make_shared<XChaChaCipher>(coffer_key);
}

// The hash must be that of the exact bytes sealed afterwards, since the nonces rest on it. The
// header takes 2 bytes for None and 21 for XChaCha20Poly1305.
BlobHeader make_blob_header(const BlobCipher& cipher, const platform::blake3::Hash& plaintext_hash) {
  const std::vector<std::uint8_t> prefix = cipher.nonce_prefix(plaintext_hash);
  return BlobHeader(blob_format_version, cipher.id(), prefix);
}

}  // namespace lumbrel_core::blob
