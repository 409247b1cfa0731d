/*
 * Converts entry states to and from a compact byte form, merges two states of one entry, and
 * renders them as debug text. The encoder writes variant tags and varints into a small buffer that
 * spills to the heap, and the decoder reads the same sequence back through a bounds-checked
 * cursor, returning an error string on malformed input. Inline bytes are not part of the encoding,
 * so the split function separates them from the state that gets encoded. Merging prefers complete
 * over partial and reports conflicting sizes as an error.
 */
#include "quay-blobs/store/fs/entry_state/entry_state.hpp"

#include <algorithm>
#include <cstring>

#include "platform/blake3/blake3.hpp"
#include "platform/error/error.hpp"
#include "platform/error/overloaded.hpp"
#include "platform/unicode/utf8.hpp"

namespace quay_blobs::store::fs::entry_state {

namespace {

// Writes seven bits per byte, lowest group first, with the high bit set on every byte but the
// last. For example, 300 becomes 0xAC 0x02, and values below 128 take one byte.
template <class Out>
void put_varint(Out& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> b) : b_(b) {}
  std::size_t remaining() const { return b_.size() - pos_; }

  // A 64-bit varint: at most 10 bytes, the tenth at most 1.
  std::expected<std::uint64_t, std::string> u64() { return varint(10, 1, "a 64-bit number"); }
  // A variant index: at most 5 bytes, the fifth at most 15 (32 bits).
  std::expected<std::uint64_t, std::string> index() { return varint(5, 15, "an index"); }
  std::expected<std::uint8_t, std::string> byte() {
    if (pos_ >= b_.size()) return std::unexpected(std::string("the value ends early"));
    return b_[pos_++];
  }
  // The returned span points into the input, so it must not outlive it. The length is compared as
  // 64 bits before the cast, so a huge value fails here instead of being narrowed.
  std::expected<std::span<const std::uint8_t>, std::string> take(std::uint64_t n) {
    if (n > remaining()) return std::unexpected(std::string("the value ends early"));
    auto s = b_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return s;
  }

 private:
  std::expected<std::uint64_t, std::string> varint(int max_bytes, std::uint8_t last_max, const char* what) {
    std::uint64_t v = 0;
    for (int i = 0; i < max_bytes; ++i) {
      if (pos_ >= b_.size()) return std::unexpected(std::string("the value ends early"));
      const std::uint8_t byte = b_[pos_++];
      // The last permitted byte has room for only a few bits: the tenth lands at shift 63, leaving
      // one, and the fifth at shift 28, leaving four of 32. A set continuation bit also exceeds
      // either limit, so a longer number stops here.
      if (i == max_bytes - 1 && byte > last_max) {
        return std::unexpected(std::string("an overlong varint for ") + what);
      }
      // Bytes 0xAC 0x02 give 44, then 2 << 7 = 256, which makes 300.
      v |= std::uint64_t{static_cast<std::uint8_t>(byte & 0x7f)} << (7 * i);
      if ((byte & 0x80) == 0) return v;
    }
    return std::unexpected(std::string("an overlong varint for ") + what);
  }

  std::span<const std::uint8_t> b_;
  // Never passes the end of b_, which keeps the subtraction in remaining() from wrapping.
  std::size_t pos_ = 0;
};

// Caps only the up-front reservation. A longer path list still decodes, with the vector growing as
// it goes.
constexpr std::size_t max_paths_reserved = 32768;

std::string size_text(std::uint64_t v) { return std::to_string(v); }

}  // namespace

// An empty heap_ means the bytes live in inline_ and size_ counts them. The first byte that does
// not fit copies the inline part to the heap, and from then on heap_ holds the whole value and
// size_ is no longer updated.
void EncodedState::push_back(std::uint8_t b) {
  if (heap_.empty() && size_ < inline_.size()) {
    inline_[size_++] = b;
    return;
  }
  if (heap_.empty()) heap_.assign(inline_.begin(), inline_.begin() + static_cast<std::ptrdiff_t>(size_));
  heap_.push_back(b);
}

// Follows the same switch as push_back, but a run that does not fit whole goes entirely to the
// heap and is never divided between the two buffers. Reaching the heap path from inline mode
// implies a non-empty run, so heap_ ends up non-empty, as the mode test requires.
void EncodedState::append(std::span<const std::uint8_t> bytes) {
  if (heap_.empty() && size_ + bytes.size() <= inline_.size()) {
    if (!bytes.empty()) std::memcpy(inline_.data() + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
    return;
  }
  if (heap_.empty()) heap_.assign(inline_.begin(), inline_.begin() + static_cast<std::ptrdiff_t>(size_));
  heap_.insert(heap_.end(), bytes.begin(), bytes.end());
}

// Tag 1 is a partial state and tag 0 a complete one. A partial state of size 300 becomes 1, 1,
// 0xAC, 0x02; without a size it is just 1, 0.
std::expected<EncodedState, std::string> entry_state_to_bytes(const EntryState& state) {
  EncodedState out;
  if (const auto* p = std::get_if<Partial>(&state)) {
    put_varint(out, 1);
    out.push_back(p->size ? 1 : 0);
    if (p->size) put_varint(out, *p->size);
    return out;
  }
  const auto& c = std::get<Complete>(state);
  put_varint(out, 0);
  // The tag is the alternative's position in the variant, so reordering the alternatives would
  // change the stored format and break the matching switch in the decoder. Inline data writes the
  // tag alone.
  put_varint(out, c.data_location.index());
  if (const auto* o = std::get_if<data_location::Owned>(&c.data_location)) {
    put_varint(out, o->size);
  } else if (const auto* e = std::get_if<data_location::External>(&c.data_location)) {
    put_varint(out, e->paths.size());
    for (const auto& path : e->paths) {
      const std::string& text = path.native();
      // The decoder refuses paths that are not UTF-8, so failing here avoids writing a value that
      // could not be read back.
      if (!platform::unicode::is_valid_utf8(text)) {
        return std::unexpected("the external path " + platform::error::display_path(path) +
                               " is not valid UTF-8");
      }
      put_varint(out, text.size());
      out.append({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    }
    put_varint(out, e->size);
  }
  put_varint(out, c.outboard_location.index());
  return out;
}

// Reads fields in exactly the order the encoder writes them. For example, 0, 1, 0xAC, 0x02, 1
// decodes to a complete state with owned data of size 300 and an owned outboard. Inline locations
// come back without their contents.
std::expected<EntryState, std::string> entry_state_from_bytes(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  auto variant = r.index();
  if (!variant) return std::unexpected(variant.error());
  if (*variant == 1) {
    auto present = r.byte();
    if (!present) return std::unexpected(present.error());
    if (*present > 1) return std::unexpected("a size flag of " + std::to_string(*present));
    if (*present == 0) return Partial{};
    auto size = r.u64();
    if (!size) return std::unexpected(size.error());
    return Partial{*size};
  }
  if (*variant != 0) return std::unexpected("an entry state index of " + std::to_string(*variant));
  auto data_tag = r.index();
  if (!data_tag) return std::unexpected(data_tag.error());
  DataLocation data;
  switch (*data_tag) {
    case 0:
      data = data_location::Inline{};
      break;
    case 1: {
      auto size = r.u64();
      if (!size) return std::unexpected(size.error());
      data = data_location::Owned{*size};
      break;
    }
    case 2: {
      auto count = r.u64();
      if (!count) return std::unexpected(count.error());
      data_location::External ext;
      // The count is not trusted for memory.
      if (*count <= r.remaining()) ext.paths.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*count, max_paths_reserved)));
      // Each pass consumes at least the length byte or returns an error, so an inflated count ends
      // when the input runs out.
      for (std::uint64_t i = 0; i < *count; ++i) {
        auto len = r.u64();
        if (!len) return std::unexpected(len.error());
        auto text = r.take(*len);
        if (!text) return std::unexpected(text.error());
        std::string s(reinterpret_cast<const char*>(text->data()), text->size());
        if (!platform::unicode::is_valid_utf8(s)) return std::unexpected(std::string("a path that is not UTF-8"));
        ext.paths.emplace_back(std::move(s));
      }
      auto size = r.u64();
      if (!size) return std::unexpected(size.error());
      ext.size = *size;
      data = std::move(ext);
      break;
    }
    default:
      return std::unexpected("a data location index of " + std::to_string(*data_tag));
  }
  auto outboard_tag = r.index();
  if (!outboard_tag) return std::unexpected(outboard_tag.error());
  OutboardLocation outboard;
  switch (*outboard_tag) {
    case 0: outboard = outboard_location::Inline{}; break;
    case 1: outboard = outboard_location::Owned{}; break;
    case 2: outboard = outboard_location::NotNeeded{}; break;
    default: return std::unexpected("an outboard location index of " + std::to_string(*outboard_tag));
  }
  return Complete{std::move(data), std::move(outboard)};
}

// Sizes are compared only between two partial states or two external locations; other combinations
// are settled by precedence alone.
std::expected<EntryState, ActorError> entry_state_union(const EntryState& old, const EntryState& next) {
  const auto* old_partial = std::get_if<Partial>(&old);
  const auto* new_partial = std::get_if<Partial>(&next);
  if (old_partial && new_partial) {
    if (old_partial->size && new_partial->size && *old_partial->size != *new_partial->size) {
      return std::unexpected(ActorError(ActorError::Inconsistent{
          "validated size mismatch " + size_text(*old_partial->size) + " " + size_text(*new_partial->size)}));
    }
    // At most one size is missing or both agree, so either order gives the same result: none and
    // 300 yield 300.
    return Partial{old_partial->size ? old_partial->size : new_partial->size};
  }
  if (old_partial) return next;
  if (new_partial) return old;
  const auto& o = std::get<Complete>(old);
  const auto& n = std::get<Complete>(next);
  // The outboard location comes from the old state; only the data location is merged below.
  Complete out{DataLocation{}, o.outboard_location};
  using data_location::External;
  using data_location::Inline;
  using data_location::Owned;
  // Owned wins over inline, and inline over external. When both sides are owned, or both inline,
  // the new one is taken.
  if (std::holds_alternative<Owned>(n.data_location)) {
    out.data_location = n.data_location;
  } else if (std::holds_alternative<Inline>(n.data_location)) {
    out.data_location = std::holds_alternative<Owned>(o.data_location) ? o.data_location : n.data_location;
  } else if (const auto* oe = std::get_if<External>(&o.data_location)) {
    const auto& ne = std::get<External>(n.data_location);
    if (oe->size != ne.size) {
      return std::unexpected(ActorError(ActorError::Inconsistent{"complete size mismatch " + size_text(oe->size) +
                                                                 " " + size_text(ne.size)}));
    }
    External merged{oe->paths, oe->size};
    merged.paths.insert(merged.paths.end(), ne.paths.begin(), ne.paths.end());
    // Sorting brings equal paths together for unique: [b, c] with [a, c] becomes [a, b, c]. Being
    // stable, it keeps old paths ahead of equal new ones, so the old entry is the one that
    // survives.
    std::stable_sort(merged.paths.begin(), merged.paths.end(),
                     [](const auto& a, const auto& b) { return a.compare(b) < 0; });
    merged.paths.erase(std::unique(merged.paths.begin(), merged.paths.end(),
                                   [](const auto& a, const auto& b) { return a.compare(b) == 0; }),
                       merged.paths.end());
    out.data_location = std::move(merged);
  } else {
    out.data_location = o.data_location;
  }
  return out;
}

// Works on a copy, leaving the loaded state unchanged. The stored part keeps its inline tags but
// with empty bytes, while the contents move to the optionals. An empty optional means the location
// was not inline; inline data of zero length still gives an engaged one.
SplitState entry_state_split(const EntryState& loaded) {
  SplitState out{loaded, std::nullopt, std::nullopt};
  if (auto* c = std::get_if<Complete>(&out.stored)) {
    if (auto* i = std::get_if<data_location::Inline>(&c->data_location)) {
      out.inline_data = std::move(i->bytes);
      i->bytes = Bytes();
    }
    if (auto* i = std::get_if<outboard_location::Inline>(&c->outboard_location)) {
      out.inline_outboard = std::move(i->bytes);
      i->bytes = Bytes();
    }
  }
  return out;
}

std::string path_emoji_fingerprint(std::span<const std::uint8_t> bytes) {
  // The array size must match the modulus below and every slot must be filled, since a missing
  // entry would be a null pointer appended to a string.
  static constexpr const char* table[63] = {
      "🍎", "🍊", "🍋", "🍌", "🍉", "🍇", "🍓", "🍈", "🍒", "🍑", "🍍", "🥝", "🍅", "🍆", "🥑", "🥕",
      "🌽", "🌶", "🥒", "🥦", "🍄", "🥜", "🌰", "🍞", "🥐", "🧀", "🥚", "🍳", "🥞", "🥓", "🍔", "🍟",
      "🍕", "🌭", "🌮", "🌯", "🥗", "🍿", "🍱", "🍘", "🍙", "🍚", "🍛", "🍜", "🍝", "🍠", "🍢", "🍣",
      "🍤", "🍥", "🍡", "🍦", "🍧", "🍨", "🍩", "🍪", "🎂", "🍰", "🍫", "🍬", "🍭", "🍮", "🍯"};
  const auto h = platform::blake3::hash(bytes);
  std::string out;
  // A hash byte of 200 picks entry 200 % 63 = 11. Three picks allow 250047 combinations, so
  // different inputs can share a fingerprint.
  for (int i = 0; i < 3; ++i) out += table[h[static_cast<std::size_t>(i)] % 63];
  return out;
}

std::string entry_state_debug(const EntryState& state) {
  return std::visit(
      platform::error::overloaded{
          [](const Partial& p) {
            return std::string("Partial { size: ") +
                   (p.size ? "Some(" + std::to_string(*p.size) + ")" : std::string("None")) + " }";
          },
          [](const Complete& c) {
            std::string d = std::visit(
                platform::error::overloaded{
                    [](const data_location::Inline& i) {
                      const auto addr = reinterpret_cast<std::uintptr_t>(i.bytes.storage_address());
                      std::uint8_t le[8];
                      // Shifting the bytes out lowest first makes the hashed form independent of
                      // the machine's byte order. The fingerprint reflects where the bytes are
                      // stored, not what they contain.
                      for (int k = 0; k < 8; ++k) le[k] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(addr) >> (8 * k));
                      return "Inline(" + std::to_string(i.bytes.size()) + ", addr=" + path_emoji_fingerprint(le) + ")";
                    },
                    [](const data_location::Owned& o) { return "Owned(" + std::to_string(o.size) + ")"; },
                    [](const data_location::External& e) {
                      std::string list = "[";
                      for (std::size_t k = 0; k < e.paths.size(); ++k) {
                        if (k) list += ", ";
                        list += platform::error::debug_path(e.paths[k]);
                      }
                      return "External(" + list + "], " + std::to_string(e.size) + ")";
                    }},
                c.data_location);
            std::string o = std::visit(
                platform::error::overloaded{
                    [](const outboard_location::Inline& i) { return "Inline(" + std::to_string(i.bytes.size()) + ")"; },
                    [](const outboard_location::Owned&) { return std::string("Owned"); },
                    [](const outboard_location::NotNeeded&) { return std::string("NotNeeded"); }},
                c.outboard_location);
            return "Complete { data: " + d + ", outboard: " + o + " }";
          }},
      state);
}

}  // namespace quay_blobs::store::fs::entry_state
