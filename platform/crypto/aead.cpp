// XChaCha20-Poly1305 is HChaCha20 for a subkey from the key and the first 16
// nonce bytes, then the IETF ChaCha20-Poly1305 under that subkey with the
// nonce 00000000 || nonce[16..24). libsodium gives the subkey; OpenSSL's
// ChaCha20-Poly1305 does the bulk, about half again as fast as libsodium's on
// the 64 KiB chunks of a blob.
#include "platform/crypto/aead.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "platform/crypto/aead_steps.hpp"

namespace platform::crypto::xchacha20poly1305 {

static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == key_len);
static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == nonce_len);
static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == tag_len);
static_assert(crypto_core_hchacha20_KEYBYTES == key_len && crypto_core_hchacha20_OUTPUTBYTES == key_len);
static_assert(internal::max_step <= INT_MAX && internal::max_step % 64 == 0);

namespace {

constexpr std::size_t hchacha_nonce_len = crypto_core_hchacha20_INPUTBYTES;
constexpr std::size_t ietf_nonce_len = 12;
static_assert(hchacha_nonce_len + ietf_nonce_len - 4 == nonce_len);

// OpenSSL failing where it cannot (no memory for a context, a refused key) is
// unrecoverable, as libsodium failing to start is.
[[noreturn]] void fail(const char* what) {
  ERR_clear_error();
  throw std::runtime_error(what);
}

const EVP_CIPHER* chacha20_poly1305() {
  static EVP_CIPHER* const cipher = [] {
    // No clean-up of OpenSSL at exit: threads may still drop their contexts
    // after it would have run.
    if (OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) != 1) fail("OpenSSL could not be initialised");
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    if (c == nullptr) fail("OpenSSL has no ChaCha20-Poly1305");
    return c;
  }();
  return cipher;
}

struct ContextFree {
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};

// One context per thread, keyed afresh by every call: no allocation per
// message. Keying resets all of its message state, so a call that failed
// leaves nothing for the next.
EVP_CIPHER_CTX* thread_context() {
  thread_local const std::unique_ptr<EVP_CIPHER_CTX, ContextFree> ctx = [] {
    std::unique_ptr<EVP_CIPHER_CTX, ContextFree> c(EVP_CIPHER_CTX_new());
    if (!c || EVP_CipherInit_ex(c.get(), chacha20_poly1305(), nullptr, nullptr, nullptr, 1) != 1) {
      fail("OpenSSL could not make a cipher context");
    }
    return c;
  }();
  return ctx.get();
}

// The thread's context keyed for one message. When done it is keyed with
// zeros and made to derive that key's one-time Poly1305 block, so neither the
// subkey nor the message's one-time key stays behind in it.
class KeyedContext {
 public:
  KeyedContext(const Key& key, const Nonce& nonce, bool encrypt) : ctx_(thread_context()) {
    init();
    SecretArray<key_len> subkey;
    crypto_core_hchacha20(subkey.data(), nonce.data(), key.data(), nullptr);
    std::uint8_t iv[ietf_nonce_len] = {};
    std::memcpy(iv + 4, nonce.data() + hchacha_nonce_len, nonce_len - hchacha_nonce_len);
    if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, subkey.data(), iv, encrypt ? 1 : 0) != 1) {
      scrub();
      fail("OpenSSL refused a ChaCha20-Poly1305 key");
    }
  }
  KeyedContext(const KeyedContext&) = delete;
  KeyedContext& operator=(const KeyedContext&) = delete;
  ~KeyedContext() { scrub(); }

  // Feeds `in` through the cipher into `out`, or as associated data when
  // `out` is null, at most `step` bytes a call.
  void update(std::uint8_t* out, std::span<const std::uint8_t> in, std::size_t step) {
    assert(step > 0 && step <= internal::max_step);
    for (std::size_t at = 0; at < in.size(); at += step) {
      const int n = static_cast<int>(std::min(step, in.size() - at));
      int written = 0;
      if (EVP_CipherUpdate(ctx_, out == nullptr ? nullptr : out + at, &written, in.data() + at, n) != 1 ||
          (out != nullptr && written != n)) {
        fail("OpenSSL ChaCha20-Poly1305 update failed");
      }
    }
  }

  // The tag check when opening; false when it fails.
  [[nodiscard]] bool finish() {
    std::uint8_t none[1];
    int written = 0;
    if (EVP_CipherFinal_ex(ctx_, none, &written) != 1) {
      ERR_clear_error();
      return false;
    }
    return true;
  }

  void get_tag(std::span<std::uint8_t, tag_len> tag) {
    if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, tag_len, tag.data()) != 1) fail("OpenSSL gave no tag");
  }
  void set_tag(std::span<const std::uint8_t, tag_len> tag) {
    // OpenSSL copies the tag; it does not write through the pointer.
    if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, tag_len, const_cast<std::uint8_t*>(tag.data())) != 1) {
      fail("OpenSSL refused a tag");
    }
  }

 private:
  void scrub() noexcept {
    static constexpr std::uint8_t zeros[key_len] = {};
    int written = 0;
    if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, zeros, zeros, 1) != 1 ||
        EVP_CipherUpdate(ctx_, nullptr, &written, zeros, 1) != 1) {
      ERR_clear_error();
    }
  }

  EVP_CIPHER_CTX* ctx_;
};

}  // namespace

namespace internal {

void seal_detached(const Key& key, const Nonce& nonce, std::span<const std::uint8_t> ad,
                   std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out,
                   std::span<std::uint8_t, tag_len> tag, std::size_t step) {
  assert(out.size() == plaintext.size());
  KeyedContext ctx(key, nonce, true);
  ctx.update(nullptr, ad, step);
  ctx.update(out.data(), plaintext, step);
  if (!ctx.finish()) fail("OpenSSL ChaCha20-Poly1305 could not finish sealing");
  ctx.get_tag(tag);
}

bool open_detached(const Key& key, const Nonce& nonce, std::span<const std::uint8_t> ad,
                   std::span<const std::uint8_t> ciphertext, std::span<const std::uint8_t, tag_len> tag,
                   std::span<std::uint8_t> out, std::size_t step) {
  assert(out.size() == ciphertext.size());
  // Unchecked plaintext never stays in `out`, not even when OpenSSL fails.
  struct WipeUnlessChecked {
    std::span<std::uint8_t> out;
    bool checked = false;
    ~WipeUnlessChecked() {
      if (!checked) wipe(out.data(), out.size());
    }
  } guard{out};
  KeyedContext ctx(key, nonce, false);
  ctx.update(nullptr, ad, step);
  ctx.update(out.data(), ciphertext, step);
  ctx.set_tag(tag);
  guard.checked = ctx.finish();
  return guard.checked;
}

}  // namespace internal

void seal(const Key& key, const Nonce& nonce, std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plaintext,
          std::span<std::uint8_t> out) {
  assert(out.size() == plaintext.size() + tag_len);
  const std::size_t n = plaintext.size();
  internal::seal_detached(key, nonce, ad, plaintext, out.first(n), out.subspan(n).first<tag_len>(), internal::max_step);
}

bool open(const Key& key, const Nonce& nonce, std::span<const std::uint8_t> ad, std::span<const std::uint8_t> sealed,
          std::span<std::uint8_t> out) {
  assert(sealed.size() >= tag_len && out.size() == sealed.size() - tag_len);
  const std::size_t n = sealed.size() - tag_len;
  return internal::open_detached(key, nonce, ad, sealed.first(n), sealed.subspan(n).first<tag_len>(), out,
                                 internal::max_step);
}

void seal_detached(const Key& key, const Nonce& nonce, std::span<const std::uint8_t> ad,
                   std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out, Tag& tag) {
  internal::seal_detached(key, nonce, ad, plaintext, out, tag, internal::max_step);
}

bool open_detached(const Key& key, const Nonce& nonce, std::span<const std::uint8_t> ad,
                   std::span<const std::uint8_t> ciphertext, const Tag& tag, std::span<std::uint8_t> out) {
  return internal::open_detached(key, nonce, ad, ciphertext, tag, out, internal::max_step);
}

}  // namespace platform::crypto::xchacha20poly1305
