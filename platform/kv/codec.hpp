// Codecs: how a table's keys and values become bytes, and the definition a
// table is created with.
//
// A codec names its type (the name is recorded with the table and checked on
// every later open) and says whether its encoding has a fixed width. Keys are
// ordered by unsigned byte-wise comparison of their encodings, a shorter key
// before every longer key that starts with it, so a codec that must keep an
// order encodes it into its bytes.
//
//   struct HashCodec {
//     using Type = Hash;
//     static constexpr std::string_view type_name = "Hash";
//     static constexpr std::optional<std::size_t> width = 32;
//     static void encode(const Hash& h, Buffer& out);
//     static std::expected<Hash, std::string> decode(ByteView bytes);  // error: words
//   };
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::kv {

using ByteView = std::span<const std::uint8_t>;
using Buffer = std::vector<std::uint8_t>;

template <class C>
concept Codec = requires(const typename C::Type& value, Buffer& out, ByteView bytes) {
  typename C::Type;
  { C::type_name } -> std::convertible_to<std::string_view>;
  { C::width } -> std::convertible_to<std::optional<std::size_t>>;
  C::encode(value, out);
  { C::decode(bytes) } -> std::same_as<std::expected<typename C::Type, std::string>>;
};

// The store's own byte-string type: the bytes as they are.
struct BytesCodec {
  using Type = Buffer;
  static constexpr std::string_view type_name = "platform::kv::Bytes";
  static constexpr std::optional<std::size_t> width = std::nullopt;
  static void encode(const Buffer& value, Buffer& out) { out.insert(out.end(), value.begin(), value.end()); }
  static std::expected<Buffer, std::string> decode(ByteView bytes) { return Buffer(bytes.begin(), bytes.end()); }
};

// What a table is created with and checked against on every open.
struct RawDefinition {
  std::string name;
  std::string key_type;
  std::optional<std::size_t> key_width;
  std::string value_type;
  std::optional<std::size_t> value_width;

  friend bool operator==(const RawDefinition&, const RawDefinition&) = default;
  // "key Tag (variable), value quay_blobs::HashAndFormat (33 bytes)"
  std::string describe() const;
};

template <Codec K, Codec V>
struct TableDefinition {
  std::string_view name;

  RawDefinition raw() const {
    return RawDefinition{std::string(name), std::string(K::type_name), K::width, std::string(V::type_name),
                         V::width};
  }
};

}  // namespace platform::kv
