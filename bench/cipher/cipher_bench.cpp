// The blob cipher against libsodium's raw XChaCha20-Poly1305 on the same
// buffers, in one run, and against OpenSSL's raw ChaCha20-Poly1305, which
// does the blob cipher's bulk.
//
// Raw AEAD: the plaintext sealed and opened in 65,536-byte chunks, as a made
// blob has them, with a counter nonce. Blob cipher: the made blob produced
// from its plaintext as the owner serves it (MadeBlob ranges: the plaintext's
// hash was recorded when the file was first read), and opened again as a
// receiver does (decrypt_blob). cipher_ratio is the blob cipher's throughput
// over the raw AEAD's for both directions together; cipher_openssl_ratio the
// same over OpenSSL's (its ceiling: no subkey per chunk, one context kept).
//
// Also printed: whole-blob encryption (which first hashes the plaintext with
// BLAKE3 for its nonce prefix), the streaming encryptor (which hashes every
// byte to notice a changed file), and BLAKE3 alone.
//
// Usage: bench_cipher [MiB] [rounds]   (default 1024 MiB, best of 2 rounds)
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lumbrel-core/blob/range.hpp"
#include "lumbrel-core/blob/stream.hpp"
#include "lumbrel-core/blob/whole.hpp"

namespace blob = lumbrel_core::blob;

namespace {

double seconds_of(const auto& work) {
  const auto t0 = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double best_of(int rounds, const auto& work) {
  double best = 1e30;
  for (int i = 0; i < rounds; ++i) best = std::min(best, seconds_of(work));
  return best;
}

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "bench_cipher: %s\n", what);
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 2;
  if (sodium_init() < 0) die("libsodium did not start");

  const std::size_t n = mib << 20;
  const std::size_t chunk = blob::chunk_size;
  const std::size_t chunks = n / chunk;
  const double gb = static_cast<double>(n) / 1e9;

  platform::crypto::SecretKey32 coffer_key;
  randombytes_buf(coffer_key.data(), coffer_key.size);
  const auto cipher = blob::make_blob_cipher(blob::CipherId::XChaCha20Poly1305, coffer_key);
  const std::size_t made_size = blob::encrypted_size(*cipher, n);

  // Two buffers in all (plaintext and made blob), touched before timing so
  // page faults stay out of the figures. The plaintext buffer has the made
  // blob's size, as decrypt_blob_into asks; decryption writes back into it,
  // checked against a hash taken first.
  std::vector<std::uint8_t> plain_buf(made_size);
  const std::span<std::uint8_t> plain = std::span(plain_buf).first(n);
  for (std::size_t i = 0; i < n; i += 8) {
    const std::uint64_t x = (i + 1) * 0x9E3779B97F4A7C15ull;
    std::memcpy(plain.data() + i, &x, std::min<std::size_t>(8, n - i));
  }
  const auto hash = platform::blake3::hash(plain);
  const auto verify = [&](const char* what) {
    if (platform::blake3::hash(plain) != hash) die(what);
  };
  std::vector<std::uint8_t> made(made_size, 0);

  // Raw AEAD: the same chunking, a plain counter nonce, the same associated
  // data length as a made blob's header.
  std::uint8_t raw_key[32], nonce[24] = {}, ad[21] = {};
  randombytes_buf(raw_key, sizeof raw_key);
  const std::size_t stride = chunk + 16;
  const auto raw_encrypt = [&] {
    for (std::size_t i = 0; i < chunks; ++i) {
      std::memcpy(nonce + 19, &i, 4);
      crypto_aead_xchacha20poly1305_ietf_encrypt(made.data() + 21 + i * stride, nullptr, plain.data() + i * chunk,
                                                 chunk, ad, sizeof ad, nullptr, nonce, raw_key);
    }
  };
  const auto raw_decrypt = [&] {
    for (std::size_t i = 0; i < chunks; ++i) {
      std::memcpy(nonce + 19, &i, 4);
      if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data() + i * chunk, nullptr, nullptr,
                                                     made.data() + 21 + i * stride, stride, ad, sizeof ad, nonce,
                                                     raw_key) != 0) {
        die("raw decryption failed");
      }
    }
  };
  // OpenSSL: the same chunks with a 12-byte counter nonce and one context.
  EVP_CIPHER_CTX* evp = EVP_CIPHER_CTX_new();
  if (evp == nullptr || EVP_EncryptInit_ex(evp, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) != 1) {
    die("OpenSSL did not start");
  }
  std::uint8_t iv[12] = {};
  const auto evp_chunk = [&](bool encrypt, std::uint8_t* out, const std::uint8_t* in, std::uint8_t* tag) {
    int len = 0;
    return EVP_CipherInit_ex(evp, nullptr, nullptr, raw_key, iv, encrypt ? 1 : 0) == 1 &&
           EVP_CipherUpdate(evp, nullptr, &len, ad, sizeof ad) == 1 &&
           EVP_CipherUpdate(evp, out, &len, in, static_cast<int>(chunk)) == 1 &&
           (encrypt || EVP_CIPHER_CTX_ctrl(evp, EVP_CTRL_AEAD_SET_TAG, 16, tag) == 1) &&
           EVP_CipherFinal_ex(evp, out, &len) == 1 &&
           (!encrypt || EVP_CIPHER_CTX_ctrl(evp, EVP_CTRL_AEAD_GET_TAG, 16, tag) == 1);
  };
  const auto evp_encrypt = [&] {
    for (std::size_t i = 0; i < chunks; ++i) {
      std::memcpy(iv + 8, &i, 4);
      std::uint8_t* at = made.data() + 21 + i * stride;
      if (!evp_chunk(true, at, plain.data() + i * chunk, at + chunk)) die("OpenSSL encryption failed");
    }
  };
  const auto evp_decrypt = [&] {
    for (std::size_t i = 0; i < chunks; ++i) {
      std::memcpy(iv + 8, &i, 4);
      std::uint8_t* at = made.data() + 21 + i * stride;
      if (!evp_chunk(false, plain.data() + i * chunk, at, at + chunk)) die("OpenSSL decryption failed");
    }
  };
  const blob::MadeBlob made_blob(cipher, hash, n);
  const auto blob_encrypt = [&] {
    blob::BytesAt source(plain);
    if (!made_blob.read_range(source, 0, made)) die("blob encryption failed");
  };
  const auto blob_decrypt = [&] {
    auto got = blob::decrypt_blob_into(*cipher, made, plain_buf);
    if (!got || *got != n) die("blob decryption failed");
  };

  // Rounds interleave the two, so that a change in the machine's load falls
  // on both alike; each figure is the best of its rounds.
  double raw_enc = 1e30, raw_dec = 1e30, evp_enc = 1e30, evp_dec = 1e30, blob_enc = 1e30, blob_dec = 1e30;
  for (int r = 0; r < rounds; ++r) {
    raw_enc = std::min(raw_enc, seconds_of(raw_encrypt));
    raw_dec = std::min(raw_dec, seconds_of(raw_decrypt));
    verify("raw round trip changed the plaintext");
    evp_enc = std::min(evp_enc, seconds_of(evp_encrypt));
    evp_dec = std::min(evp_dec, seconds_of(evp_decrypt));
    verify("OpenSSL round trip changed the plaintext");
    blob_enc = std::min(blob_enc, seconds_of(blob_encrypt));
    blob_dec = std::min(blob_dec, seconds_of(blob_decrypt));
    verify("blob round trip changed the plaintext");
  }

  const double whole_enc = best_of(1, [&] {
    if (!blob::encrypt_blob_into(*cipher, plain, made)) die("whole-blob encryption failed");
  });

  const double stream_enc = best_of(1, [&] {
    blob::BytesSource source(plain);
    blob::EncryptingReader reader(cipher, hash, source);
    std::size_t at = 0;
    for (;;) {
      auto piece = reader.next();
      if (!piece) die("stream encryption failed");
      if (piece->empty()) break;
      std::memcpy(made.data() + at, piece->data(), piece->size());
      at += piece->size();
    }
  });

  const double blake3_s = best_of(1, [&] { (void)platform::blake3::hash(plain); });
  EVP_CIPHER_CTX_free(evp);

  std::printf("cipher_bytes: %zu\n", n);
  std::printf("raw_aead_encrypt_gbps: %.3f\n", gb / raw_enc);
  std::printf("raw_aead_decrypt_gbps: %.3f\n", gb / raw_dec);
  std::printf("raw_openssl_encrypt_gbps: %.3f\n", gb / evp_enc);
  std::printf("raw_openssl_decrypt_gbps: %.3f\n", gb / evp_dec);
  std::printf("blob_encrypt_gbps: %.3f\n", gb / blob_enc);
  std::printf("blob_decrypt_gbps: %.3f\n", gb / blob_dec);
  std::printf("blob_whole_encrypt_gbps: %.3f\n", gb / whole_enc);
  std::printf("blob_stream_encrypt_gbps: %.3f\n", gb / stream_enc);
  std::printf("blake3_hash_gbps: %.3f\n", gb / blake3_s);
  std::printf("cipher_encrypt_ratio: %.3f\n", raw_enc / blob_enc);
  std::printf("cipher_decrypt_ratio: %.3f\n", raw_dec / blob_dec);
  std::printf("cipher_ratio: %.3f\n", (raw_enc + raw_dec) / (blob_enc + blob_dec));
  std::printf("cipher_openssl_ratio: %.3f\n", (evp_enc + evp_dec) / (blob_enc + blob_dec));
  return 0;
}
