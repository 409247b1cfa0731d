/*
 * Checks the report format byte by byte, then sealing and opening as a whole, then the error
 * texts. The helpers build sealed reports by hand from the same key derivation and signing message
 * as the real code, so that a test can put a faulty payload behind a good encryption or a good
 * signature and reach the later checks. Expected bytes and contexts are written out as literals,
 * so a change of format fails here even when encoder and decoder still agree with each other.
 */
#include <gtest/gtest.h>

#include <set>

#include "lumbrel-core/blob/cipher.hpp"
#include "lumbrel-core/report/report_bytes.hpp"
#include "lumbrel-core/report/sealed_report.hpp"
#include "platform/crypto/aead.hpp"
#include "platform/crypto/random.hpp"

namespace lumbrel_core::report {
namespace {

namespace aead = platform::crypto::xchacha20poly1305;
using platform::crypto::Ed25519SigningKey;
using platform::crypto::SecretKey32;
using store::ComputerKind;
using store::ReportState;
using store::WaitReason;
using Bytes = std::vector<std::uint8_t>;

// The shortest report, six bytes once encoded. Tests change single fields of it, and some edit its
// encoded bytes by position.
ReaderReport up_to_date_report() {
  ReaderReport r;
  r.counter = 1;
  r.seq = 2;
  r.state.value = ReportState::UpToDate{};
  r.everything = true;
  r.kind = ComputerKind::Windows;
  return r;
}

bool same(const ReaderReport& a, const ReaderReport& b) {
  return a.counter == b.counter && a.seq == b.seq && a.state == b.state && a.everything == b.everything &&
         a.kind == b.kind && a.name == b.name;
}

// Fresh random keys for each object, so a second Keys gives a coffer and keys that do not match
// the first.
struct Keys {
  Ed25519SigningKey reader = Ed25519SigningKey::generate();
  CofferId coffer{Ed25519SigningKey::generate().public_key()};
  SecretKey32 coffer_key = platform::crypto::random_secret<32>();
};

// Seals any payload as a report of `k.coffer`, to reach the checks after decryption.
Bytes seal_payload(const Keys& k, const Bytes& payload, std::uint8_t version = 1) {
  const SecretKey32 key = derive_report_key(k.coffer_key);
  const auto nonce = platform::crypto::random_array<24>();
  // Must equal what opening passes as associated data, or every payload built here would end in
  // WrongKey before its own fault is seen.
  Bytes ad{0x01};
  ad.insert(ad.end(), k.coffer.bytes().begin(), k.coffer.bytes().end());
  // Version, nonce, ciphertext and tag. The ciphertext is as long as the payload and starts at 1 +
  // 24 = 25, where the seal call writes it with the tag behind it.
  Bytes sealed(1 + 24 + payload.size() + 16);
  sealed[0] = version;
  std::copy(nonce.begin(), nonce.end(), sealed.begin() + 1);
  aead::seal(key, nonce, ad, payload, std::span(sealed).subspan(25));
  return sealed;
}

// A payload with a good signature over `bytes` (for coffer `signed_for`).
Bytes signed_payload(const Keys& k, const Bytes& bytes, const CofferId& signed_for) {
  // The public key placed in the payload is the signer's own, so a signed_for that differs from
  // the coffer used for opening spoils only the signature check.
  const auto sig = k.reader.sign(report_signing_message(signed_for, bytes));
  Bytes payload(k.reader.public_key().begin(), k.reader.public_key().end());
  payload.insert(payload.end(), sig.begin(), sig.end());
  payload.insert(payload.end(), bytes.begin(), bytes.end());
  return payload;
}

TEST(ReportContexts, AreFixedDistinctAndOfTheirLengths) {
  // Pinned as literals because both contexts feed into sealed reports: with another key context
  // old reports would no longer decrypt, with another signature context they would no longer
  // verify.
  EXPECT_EQ(report_key_context, "Lumbrel 2024-05-14 16:02:11 reader report sealing");
  EXPECT_EQ(report_signature_context, "Lumbrel 2024-05-14 reader report sig");
  EXPECT_EQ(report_key_context.size(), 49u);
  EXPECT_EQ(report_signature_context.size(), 36u);
  // A set drops duplicates, so a size of 4 shows that no two contexts are equal and that keys
  // derived under one are not reused under another.
  const std::set<std::string_view> all{blob::blob_key_context, blob::nonce_prefix_key_context, report_key_context,
                                       report_signature_context};
  EXPECT_EQ(all.size(), 4u);
  for (std::string_view c : all) {
    EXPECT_TRUE(std::all_of(c.begin(), c.end(), [](char ch) { return ch >= 0x20 && ch < 0x7F; })) << c;
  }
}

TEST(ReportBytes, EncodeAsTheFormatSays) {
  // Counter 1, seq 2, state 1 (up to date), everything 1, kind 1 (windows), no name.
  EXPECT_EQ(encode_report(up_to_date_report()), (Bytes{0x01, 0x02, 0x01, 0x01, 0x01, 0x00}));

  ReaderReport r = up_to_date_report();
  r.state.value = ReportState::Downloading{42};
  // State 0 brings one extra byte, the percent: 42 is 0x2A.
  EXPECT_EQ(encode_report(r), (Bytes{0x01, 0x02, 0x00, 0x2A, 0x01, 0x01, 0x00}));
  r.state.value = ReportState::Waiting{WaitReason::FolderMissing};
  // The first 0x02 after seq is the state, waiting; the second is the reason, folder missing.
  EXPECT_EQ(encode_report(r), (Bytes{0x01, 0x02, 0x02, 0x02, 0x01, 0x01, 0x00}));

  // 300 needs two varint bytes, 0xAC 0x02, and the largest seq needs ten: nine groups of seven
  // ones make 63 bits, and the last byte holds the one bit left.
  r.counter = 300;
  r.seq = ~std::uint64_t{0};
  r.state.value = ReportState::Forgotten{};
  r.everything = false;
  r.kind = ComputerKind::Linux;
  r.name = "Ann";
  const Bytes max_varint{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
  Bytes expected{0xAC, 0x02};
  expected.insert(expected.end(), max_varint.begin(), max_varint.end());
  // State 4, everything 0, kind 2 (linux), name present, length 3, then the letters.
  expected.insert(expected.end(), {0x04, 0x00, 0x02, 0x01, 0x03, 'A', 'n', 'n'});
  EXPECT_EQ(encode_report(r), expected);
  auto back = decode_report(expected);
  ASSERT_TRUE(back);
  EXPECT_TRUE(same(*back, r));
}

TEST(ReportBytes, DecodingRefusesWhatIsNotWellFormed) {
  const Bytes good{0x01, 0x02, 0x01, 0x01, 0x01, 0x00};
  // Each entry breaks one rule. In the state past 32 bits, the fifth byte 0x10 lands at shift 28
  // and makes 2^32, one more than fits. In the counter past 64 bits, the tenth byte 0x02 lands at
  // shift 63, where only a 1 fits.
  const Bytes cases[] = {
      {},
      {0x01, 0x02, 0x01, 0x01, 0x01},                    // no name tag
      {0x01, 0x02, 0x01, 0x01, 0x01, 0x00, 0x00},        // a byte after the name
      {0x01, 0x02, 0x05, 0x01, 0x01, 0x00},              // state 5
      {0x01, 0x02, 0x80, 0x80, 0x80, 0x80, 0x10, 0x01, 0x01, 0x00},  // state past 32 bits
      {0x01, 0x02, 0x00},                                // downloading without its percent
      {0x01, 0x02, 0x02, 0x04, 0x01, 0x01, 0x00},        // reason 4
      {0x01, 0x02, 0x01, 0x02, 0x01, 0x00},              // everything 2
      {0x01, 0x02, 0x01, 0x01, 0x04, 0x00},              // kind 4
      {0x01, 0x02, 0x01, 0x01, 0x01, 0x02},              // name tag 2
      {0x01, 0x02, 0x01, 0x01, 0x01, 0x01, 0x04, 'A'},   // name shorter than its length
      {0x01, 0x02, 0x01, 0x01, 0x01, 0x01, 0x01, 0xFF},  // name not UTF-8
      {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x02, 0x01, 0x01, 0x01, 0x00},  // counter > 64 bits
      {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0x02, 0x01, 0x01, 0x01, 0x00},  // 11 bytes
  };
  // The unbroken bytes must decode, or the refusals below would prove nothing.
  EXPECT_TRUE(decode_report(good));
  for (const Bytes& c : cases) EXPECT_FALSE(decode_report(c)) << ::testing::PrintToString(c);
}

TEST(SealedReport, RoundTripsEveryStateAndName) {
  const Keys k;
  std::vector<ReaderReport> reports;
  // 0 and 99 are the two ends of the percent range that sealing accepts.
  for (ReportState s : {ReportState{ReportState::Downloading{0}}, ReportState{ReportState::Downloading{99}},
                        ReportState{ReportState::UpToDate{}}, ReportState{ReportState::Waiting{WaitReason::NoRoom}},
                        ReportState{ReportState::Paused{}}, ReportState{ReportState::Forgotten{}}}) {
    ReaderReport r = up_to_date_report();
    r.state = s;
    reports.push_back(r);
  }
  ReaderReport named = up_to_date_report();
  // The longest run of plain letters that passes; 41 are refused in the next test.
  named.name = std::string(40, 'x');
  named.kind = ComputerKind::Macos;
  reports.push_back(named);
  // Two-byte and four-byte characters, so that the length in bytes differs from the count of
  // characters.
  named.name = "J\u00fcrgen \U0001F600";
  reports.push_back(named);

  for (const ReaderReport& r : reports) {
    auto sealed = seal_reader_report(r, k.reader, k.coffer, k.coffer_key);
    ASSERT_TRUE(sealed) << sealed.error().message();
    // 137 is 41 bytes of version, nonce and tag plus 96 of public key and signature. The six-byte
    // report below thus seals to 143.
    EXPECT_EQ(sealed->size(), encode_report(r).size() + 137);
    EXPECT_LE(sealed->size(), 480u);
    auto opened = open_reader_report(*sealed, k.coffer, k.coffer_key);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(opened->reader, k.reader.public_key());
    EXPECT_TRUE(same(opened->report, r));
  }
  EXPECT_EQ(seal_reader_report(up_to_date_report(), k.reader, k.coffer, k.coffer_key)->size(), 143u);
  // A fresh nonce each time.
  EXPECT_NE(seal_reader_report(up_to_date_report(), k.reader, k.coffer, k.coffer_key).value(),
            seal_reader_report(up_to_date_report(), k.reader, k.coffer, k.coffer_key).value());
}

TEST(SealedReport, SealingRefusesWhatCouldNotBeOpened) {
  const Keys k;
  ReaderReport r = up_to_date_report();
  // 100 is the first percent refused. The encoder would write it without complaint, so the refusal
  // has to come from sealing.
  r.state.value = ReportState::Downloading{100};
  EXPECT_TRUE(seal_reader_report(r, k.reader, k.coffer, k.coffer_key).error().is<ReportError::Malformed>());
  // Empty, blank, with a control character, and with an invisible direction mark (U+2066).
  for (const char* name : {"", "   ", "Ann\tB", "Ann\u2066"}) {
    ReaderReport n = up_to_date_report();
    n.name = name;
    EXPECT_TRUE(seal_reader_report(n, k.reader, k.coffer, k.coffer_key).error().is<ReportError::BadName>()) << name;
  }
  ReaderReport long_name = up_to_date_report();
  long_name.name = std::string(41, 'x');
  EXPECT_TRUE(seal_reader_report(long_name, k.reader, k.coffer, k.coffer_key).error().is<ReportError::BadName>());
}

TEST(SealedReport, OpeningChecksInOrder) {
  const Keys k;
  const Bytes good_bytes = encode_report(up_to_date_report());
  const Bytes good = seal_reader_report(up_to_date_report(), k.reader, k.coffer, k.coffer_key).value();
  const Keys other;
  // Takes its bytes by value, so the good report stays unchanged for the other cases.
  auto with = [](Bytes b, auto change) {
    change(b);
    return b;
  };
  Bytes percent_100 = good_bytes;
  // Byte 2 is the state. Setting it to downloading and inserting 100 behind it gives 01 02 00 64
  // 01 01 00, which decodes and fails only the percent check.
  percent_100[2] = 0x00;
  percent_100.insert(percent_100.begin() + 3, 100);
  Bytes bad_name = good_bytes;
  // Turns the absent name into a present one of five bytes, valid UTF-8 that only the name rule
  // refuses.
  bad_name.back() = 0x01;
  bad_name.insert(bad_name.end(), {0x05, 'A', 'n', 'n', '\t', 'B'});
  Bytes invalid_point(96 + good_bytes.size(), 0);
  invalid_point[0] = 1;  // the neutral point, then a zero signature
  std::copy(good_bytes.begin(), good_bytes.end(), invalid_point.begin() + 96);

  // Coffer and key are pointers so that a case can borrow either one from `other` while the rest
  // stays right.
  struct Case {
    const char* what;
    Bytes sealed;
    const CofferId* coffer;
    const SecretKey32* key;
    std::string error;
  };
  // Ordered as the checks run: size, version, decryption, payload length, public key, signature,
  // report bytes, name. Filler bytes are 0x01 so that they also pass as the version. Another
  // coffer with the right key still gives WrongKey, because the coffer id is part of the
  // associated data. Byte 60 lies in the ciphertext and byte 3 in the nonce.
  const Case cases[] = {
      {"481 bytes of anything", Bytes(481, 0x01), &k.coffer, &k.coffer_key, "TooLong"},
      {"40 bytes", Bytes(40, 0x01), &k.coffer, &k.coffer_key, "Malformed"},
      {"0 bytes", Bytes{}, &k.coffer, &k.coffer_key, "Malformed"},
      {"version 2", with(good, [](Bytes& b) { b[0] = 2; }), &k.coffer, &k.coffer_key, "UnknownVersion"},
      {"another coffer", good, &other.coffer, &k.coffer_key, "WrongKey"},
      {"another coffer key", good, &k.coffer, &other.coffer_key, "WrongKey"},
      {"a changed byte", with(good, [](Bytes& b) { b[60] ^= 1; }), &k.coffer, &k.coffer_key, "WrongKey"},
      {"a changed nonce", with(good, [](Bytes& b) { b[3] ^= 1; }), &k.coffer, &k.coffer_key, "WrongKey"},
      {"an empty payload that opens", seal_payload(k, {}), &k.coffer, &k.coffer_key, "Malformed"},
      {"a payload of 95 bytes", seal_payload(k, Bytes(95, 1)), &k.coffer, &k.coffer_key, "Malformed"},
      {"a key that is no valid point", seal_payload(k, invalid_point), &k.coffer, &k.coffer_key, "BadSignature"},
      {"signed for another coffer", seal_payload(k, signed_payload(k, good_bytes, other.coffer)), &k.coffer,
       &k.coffer_key, "BadSignature"},
      {"bytes changed after signing", seal_payload(k, with(signed_payload(k, good_bytes, k.coffer), [](Bytes& b) {
         // The report bytes start at 96, so this turns seq from 2 into 3, still a well-formed
         // report but not the signed one.
         b[97] ^= 1;
       })),
       &k.coffer, &k.coffer_key, "BadSignature"},
      {"a byte after the name", seal_payload(k, signed_payload(k, with(good_bytes, [](Bytes& b) { b.push_back(0); }),
                                                              k.coffer)),
       &k.coffer, &k.coffer_key, "Malformed"},
      {"percent 100", seal_payload(k, signed_payload(k, percent_100, k.coffer)), &k.coffer, &k.coffer_key,
       "Malformed"},
      {"a name with a tab", seal_payload(k, signed_payload(k, bad_name, k.coffer)), &k.coffer, &k.coffer_key,
       "BadName"},
  };
  for (const Case& c : cases) {
    auto r = open_reader_report(c.sealed, *c.coffer, *c.key);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().debug(), c.error) << c.what;
  }
  // The limits themselves: 480 bytes are looked at, 41 bytes are opened.
  EXPECT_EQ(open_reader_report(Bytes(480, 0x01), k.coffer, k.coffer_key).error().debug(), "WrongKey");
  // The smallest size let through: the body is a tag with no ciphertext, so it fails at decryption
  // and not at the length check.
  EXPECT_EQ(open_reader_report(Bytes(41, 0x01), k.coffer, k.coffer_key).error().debug(), "WrongKey");
  // An unspoiled report from the helpers opens, so the failures above come from the faults put in.
  EXPECT_TRUE(open_reader_report(seal_payload(k, signed_payload(k, good_bytes, k.coffer)), k.coffer, k.coffer_key));
}

TEST(ReportError, Messages) {
  EXPECT_EQ(ReportError(ReportError::TooLong{}).message(), "a report is longer than 512 bytes");
  EXPECT_EQ(ReportError(ReportError::Malformed{}).message(), "a report is cut short or not well formed");
  EXPECT_EQ(ReportError(ReportError::UnknownVersion{}).message(), "a report of an unknown version");
  EXPECT_EQ(ReportError(ReportError::WrongKey{}).message(), "a report does not open with this coffer's key");
  EXPECT_EQ(ReportError(ReportError::BadSignature{}).message(), "a report's signature does not hold");
  EXPECT_EQ(ReportError(ReportError::BadName{}).message(),
            "a report's name is too long or has characters a name may not have");
  EXPECT_EQ(ReportError(ReportError::BadName{}).source(), nullptr);
}

}  // namespace
}  // namespace lumbrel_core::report
