/*
 * Feeds FrameReader encoded messages, malformed frames and random or damaged bytes, and checks
 * what it gives back. The loops append a piece, then call next until it gives an empty optional
 * (more bytes are needed) or an error. Messages are compared by their encoding, so encode both
 * makes the input and measures the result. The last test hands its bytes to the fuzz entry, which
 * runs a reader of its own.
 */
#include "platform/relay/frame.hpp"

#include <gtest/gtest.h>

#include <random>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace platform::relay {
namespace {

PublicKey key_of(std::uint8_t b) {
  PublicKey k;
  k.fill(b);
  return k;
}

// Puts the edges of the format beside plain cases: a Deliver of max_packet_len bytes, a Send with
// no data, both address families and port 65535. Unknown is left out. The keys and fills differ,
// so a field taken from the wrong place shows up in the comparison.
std::vector<Message> sample_messages() {
  Challenge c;
  c.nonce.fill(7);
  Auth a;
  a.key = key_of(1);
  a.signature.fill(9);
  Send s;
  s.peer = key_of(2);
  s.data = {1, 2, 3};
  Deliver d;
  d.peer = key_of(3);
  d.data.assign(wire::max_packet_len, 0xab);
  Send empty;
  empty.peer = key_of(4);
  return {c,
          a,
          Welcome{asio::ip::make_address("203.0.113.9"), 4433},
          Welcome{asio::ip::make_address("2001:db8::1"), 65535},
          s,
          d,
          empty,
          Ping{{1, 2, 3, 4, 5, 6, 7, 8}},
          Pong{{8, 7, 6, 5, 4, 3, 2, 1}},
          Refused{wire::RefusedReason::replaced}};
}

bool same(const Message& a, const Message& b) { return encode(a) == encode(b); }

TEST(RelayFrame, EveryMessageReadsBackWholeOrCutAnywhere) {
  const auto messages = sample_messages();
  std::vector<std::uint8_t> stream;
  for (const auto& m : messages) {
    auto f = encode(m);
    stream.insert(stream.end(), f.begin(), f.end());
  }
  for (std::size_t step : {stream.size(), std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{1000}}) {
    FrameReader reader;
    std::vector<Message> got;
    for (std::size_t at = 0; at < stream.size(); at += step) {
      reader.append(std::span(stream).subspan(at, std::min(step, stream.size() - at)));
      for (;;) {
        auto m = reader.next();
        ASSERT_TRUE(m.has_value());
        if (!*m) break;
        got.push_back(std::move(**m));
      }
    }
    ASSERT_EQ(got.size(), messages.size()) << "step " << step;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(same(got[i], messages[i])) << i;
    EXPECT_EQ(reader.buffered(), 0u);
  }
  // Read straight into the reader's room, as from a socket, with room to spare each time.
  FrameReader reader;
  std::vector<Message> got;
  for (std::size_t at = 0; at < stream.size();) {
    // Asks for room for 100 bytes but fills and commits at most 37, so the reader has to count
    // what commit names and not the room it gave.
    auto room = reader.prepare(100);
    const std::size_t n = std::min<std::size_t>(37, stream.size() - at);
    std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(at), n, room.begin());
    reader.commit(n);
    at += n;
    // An error ends this loop quietly, as a failed expected is false; it shows up below as too few
    // messages.
    while (auto m = reader.next()) {
      if (!*m) break;
      got.push_back(std::move(**m));
    }
  }
  ASSERT_EQ(got.size(), messages.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(same(got[i], messages[i])) << i;
  EXPECT_EQ(reader.buffered(), 0u);
}

TEST(RelayFrame, RefusesFramesThatBreakTheirShape) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    FrameError error;
  };
  const std::size_t over = wire::max_payload_len + 1;
  // Each row is a type byte, a two-byte length with the high byte first, then the payload: {4, 0,
  // 3, 1, 2, 3} is type 4, length 3, payload 1 2 3. The too_large rows stop after the header, so
  // the length has to be refused before any payload arrives. The malformed rows carry as many
  // bytes as their length says, so they fail by content and not by a missing end.
  const std::vector<Case> cases = {
      {"length over the limit", {4, static_cast<std::uint8_t>(over >> 8), static_cast<std::uint8_t>(over)},
       FrameError::too_large},
      {"largest length", {5, 0xff, 0xff}, FrameError::too_large},
      {"short challenge", {1, 0, 2, 1, 0}, FrameError::malformed},
      {"auth without signature", {2, 0, 1, 0}, FrameError::malformed},
      {"send shorter than a key", {4, 0, 3, 1, 2, 3}, FrameError::malformed},
      {"address of family 5", {3, 0, 7, 5, 1, 2, 3, 4, 0, 1}, FrameError::malformed},
      {"v4 address with v6 length", {3, 0, 7, 6, 1, 2, 3, 4, 0, 1}, FrameError::malformed},
      {"long ping", {6, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0}, FrameError::malformed},
      {"empty refusal", {8, 0, 0}, FrameError::malformed},
  };
  for (const auto& c : cases) {
    FrameReader reader;
    reader.append(c.bytes);
    auto m = reader.next();
    ASSERT_FALSE(m.has_value()) << c.name;
    EXPECT_EQ(m.error(), c.error) << c.name;
    // Failed for good: more bytes do not bring it back.
    reader.append(encode(Ping{}));
    EXPECT_FALSE(reader.next().has_value()) << c.name;
  }
}

// An unfamiliar type is handed out as Unknown with its type byte kept, not treated as an error.
// The reader has to step over 3 header and 2 payload bytes here, or the Ping would be read from
// the wrong place.
TEST(RelayFrame, SkipsFrameTypesItDoesNotKnow) {
  FrameReader reader;
  reader.append(std::vector<std::uint8_t>{200, 0, 2, 9, 9});
  reader.append(encode(Ping{}));
  auto first = reader.next();
  ASSERT_TRUE(first && *first);
  ASSERT_TRUE(std::holds_alternative<Unknown>(**first));
  EXPECT_EQ(std::get<Unknown>(**first).type, 200);
  auto second = reader.next();
  ASSERT_TRUE(second && *second);
  EXPECT_TRUE(std::holds_alternative<Ping>(**second));
}

// Frames read stay where they were in the buffer the reader gives up; the reader goes on in
// the fresh one with the partial frame it held, keeping the fresh one's room when it is larger.
TEST(RelayFrame, FramesReadStayInTheBufferGivenUpAndTheReaderGoesOnInTheFreshOne) {
  std::vector<std::vector<std::uint8_t>> frames;
  std::vector<std::uint8_t> stream;
  for (std::uint8_t i = 0; i < 3; ++i) {
    Send s;
    s.peer = key_of(i);
    s.data.assign(100 + i, static_cast<std::uint8_t>(0x40 + i));
    frames.push_back(encode(s));
    stream.insert(stream.end(), frames.back().begin(), frames.back().end());
  }
  const std::size_t cut = stream.size() - 10;  // the last frame comes in two pieces
  for (const std::size_t fresh_size : {std::size_t{0}, std::size_t{4096}}) {
    FrameReader reader;
    reader.append(std::span(stream).first(cut));
    std::vector<std::pair<std::size_t, std::size_t>> read;  // each payload's place in the buffer
    for (int i = 0; i < 2; ++i) {
      auto f = reader.next_frame();
      ASSERT_TRUE(f && *f);
      // Kept as offsets, not pointers, so the places can be looked up in the vector that
      // swap_buffer returns.
      read.emplace_back(static_cast<std::size_t>((*f)->payload.data() - reader.data()), (*f)->payload.size());
    }
    // The third frame still lacks its last 10 bytes, which has to read as an empty optional and
    // not as a frame.
    ASSERT_FALSE(*reader.next_frame());
    // The 0xee fill makes stale bytes visible: if the reader took them for stream data, the third
    // frame would not match below.
    const auto given_up = reader.swap_buffer(std::vector<std::uint8_t>(fresh_size, 0xee));
    for (std::size_t i = 0; i < read.size(); ++i) {
      const auto payload = std::span(given_up).subspan(read[i].first, read[i].second);
      EXPECT_TRUE(std::equal(payload.begin(), payload.end(), frames[i].begin() + wire::frame_header_len)) << i;
    }
    EXPECT_EQ(reader.capacity(), std::max(fresh_size, reader.buffered()));
    reader.append(std::span(stream).subspan(cut));
    auto last = reader.next();
    ASSERT_TRUE(last && *last);
    EXPECT_EQ(encode(**last), frames[2]) << fresh_size;
    EXPECT_EQ(reader.buffered(), 0u);
  }
}

// Random input, cut at random, from fixed seeds: the reader never holds more
// than one partial frame and one input, and a failure stays a failure.
TEST(RelayFrame, RandomInputKeepsTheReaderBounded) {
  const std::size_t bound = wire::frame_header_len + wire::max_payload_len;
  for (std::uint32_t seed = 1; seed <= 300; ++seed) {
    std::mt19937 rng(seed);
    FrameReader reader;
    std::vector<std::uint8_t> chunk;
    bool failed = false;
    for (int round = 0; round < 200 && !failed; ++round) {
      chunk.resize(rng() % 300);
      for (auto& b : chunk) {
        // Mostly small lengths and known types, so frames often complete.
        b = static_cast<std::uint8_t>(rng() % 4 == 0 ? rng() : rng() % 9);
      }
      reader.append(chunk);
      for (;;) {
        auto m = reader.next();
        if (!m) {
          failed = true;
          break;
        }
        if (!*m) break;
        EXPECT_LE(encode(**m).size(), bound);
      }
      // Less than bound was held before the append, which added chunk.size(), so the limit also
      // covers a round where next failed and the rest was left unread.
      ASSERT_LT(reader.buffered(), bound + chunk.size()) << "seed " << seed;
    }
  }
}

// The fuzz entry over a fixed corpus: a valid stream of every message, cut
// short, with a byte changed, with a length raised, with bytes put in.
TEST(RelayFrame, FuzzEntryTakesDamagedStreams) {
  std::vector<std::uint8_t> stream;
  for (const auto& m : sample_messages()) {
    auto f = encode(m);
    stream.insert(stream.end(), f.begin(), f.end());
  }
  std::mt19937 rng(62);
  for (int i = 0; i < 2000; ++i) {
    auto input = stream;
    input.insert(input.begin(), static_cast<std::uint8_t>(rng()));  // how the entry cuts it
    // From 1 to the last index, so the byte that sets the cut stays in place and case 0 does not
    // empty the input.
    const std::size_t at = 1 + rng() % (input.size() - 1);
    switch (i % 4) {
      case 0: input.resize(at); break;
      // The mask is 1 to 255, as a mask of 0 would leave the byte unchanged.
      case 1: input[at] ^= static_cast<std::uint8_t>(1 + rng() % 255); break;
      case 2: input[at] = 0xff; break;
      case 3: input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), rng() % 8, static_cast<std::uint8_t>(rng())); break;
    }
    // The entry returns 0 for a refused stream too; its own asserts and a run without a crash are
    // the real test.
    EXPECT_EQ(LLVMFuzzerTestOneInput(input.data(), input.size()), 0);
  }
}

}  // namespace
}  // namespace platform::relay
