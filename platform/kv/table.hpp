// Typed tables over a transaction: keys and values go through their codecs.
//
// A `ReadableTable` serves a snapshot and a write transaction alike; a `Table`
// (only from a write transaction) also writes. Both are valid while their
// transaction lives. A stored row whose bytes do not decode (wrong width,
// malformed value) is reported as a Storage error for that row: a walk then
// moves on to the next row.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "platform/kv/codec.hpp"
#include "platform/kv/database.hpp"

namespace platform::kv {

namespace detail {

template <Codec C>
std::expected<Buffer, KvError> encode_checked(const typename C::Type& v) {
  Buffer out;
  C::encode(v, out);
  if (C::width && out.size() != *C::width) {
    return std::unexpected(KvError(KvErrorKind::Storage, std::string(C::type_name) + " encoded to " +
                                                             std::to_string(out.size()) + " bytes, not " +
                                                             std::to_string(*C::width)));
  }
  return out;
}

template <Codec C>
std::expected<typename C::Type, KvError> decode_checked(ByteView bytes) {
  if (C::width && bytes.size() != *C::width) {
    return std::unexpected(KvError(KvErrorKind::Storage, "a stored " + std::string(C::type_name) + " of " +
                                                             std::to_string(bytes.size()) + " bytes, expected " +
                                                             std::to_string(*C::width)));
  }
  auto v = C::decode(bytes);
  if (!v) {
    return std::unexpected(KvError(KvErrorKind::Storage, "a malformed stored " + std::string(C::type_name) + ": " + v.error()));
  }
  return std::move(*v);
}

}  // namespace detail

template <Codec K, Codec V>
class ReadableTable {
 public:
  using Key = typename K::Type;
  using Value = typename V::Type;
  using Row = std::pair<Key, Value>;

  explicit ReadableTable(RawTable raw) : raw_(raw) {}

  std::expected<std::optional<Value>, KvError> get(const Key& key) const {
    auto k = detail::encode_checked<K>(key);
    if (!k) return std::unexpected(k.error());
    auto v = raw_.get(*k);
    if (!v) return std::unexpected(v.error());
    if (!v->has_value()) return std::optional<Value>();
    auto d = detail::decode_checked<V>(**v);
    if (!d) return std::unexpected(d.error());
    return std::optional<Value>(std::move(*d));
  }

  class Range {
   public:
    // The next row; none at the end. A row that does not decode is an error
    // item, and the walk goes on after it.
    std::expected<std::optional<Row>, KvError> next() {
      auto raw = raw_.next();
      if (!raw) return std::unexpected(raw.error());
      if (!raw->has_value()) return std::optional<Row>();
      auto k = detail::decode_checked<K>((*raw)->key);
      if (!k) return std::unexpected(k.error());
      auto v = detail::decode_checked<V>((*raw)->value);
      if (!v) return std::unexpected(v.error());
      return std::optional<Row>(Row(std::move(*k), std::move(*v)));
    }

   private:
    friend class ReadableTable;
    explicit Range(RawRange raw) : raw_(std::move(raw)) {}
    RawRange raw_;
  };

  // Keys in [lower, upper); an absent bound is open.
  std::expected<Range, KvError> range(const std::optional<Key>& lower, const std::optional<Key>& upper) const {
    auto bounds = encode_bounds(lower, upper);
    if (!bounds) return std::unexpected(bounds.error());
    return Range(raw_.range(std::move(bounds->first), std::move(bounds->second)));
  }
  Range iter() const { return Range(raw_.range(std::nullopt, std::nullopt)); }
  // The same table without its codecs.
  const RawTable& raw() const { return raw_; }

 protected:
  using Bounds = std::pair<std::optional<Buffer>, std::optional<Buffer>>;
  // Encoded bounds of a key range; an absent bound stays absent.
  static std::expected<Bounds, KvError> encode_bounds(const std::optional<Key>& lower,
                                                      const std::optional<Key>& upper) {
    Bounds out;
    if (lower) {
      auto e = detail::encode_checked<K>(*lower);
      if (!e) return std::unexpected(e.error());
      out.first = std::move(*e);
    }
    if (upper) {
      auto e = detail::encode_checked<K>(*upper);
      if (!e) return std::unexpected(e.error());
      out.second = std::move(*e);
    }
    return out;
  }

  RawTable raw_;
};

template <Codec K, Codec V>
class Table : public ReadableTable<K, V> {
 public:
  using typename ReadableTable<K, V>::Key;
  using typename ReadableTable<K, V>::Value;

  explicit Table(RawTable raw) : ReadableTable<K, V>(raw) {}

  // Inserts or replaces the row of `key`.
  std::expected<void, KvError> insert(const Key& key, const Value& value) const {
    auto k = detail::encode_checked<K>(key);
    if (!k) return std::unexpected(k.error());
    auto v = detail::encode_checked<V>(value);
    if (!v) return std::unexpected(v.error());
    return this->raw_.put(*k, *v);
  }

  // The removed value, or none when there was no row. A removed row that does
  // not decode is still removed, and reported as a Storage error.
  std::expected<std::optional<Value>, KvError> remove(const Key& key) const {
    auto k = detail::encode_checked<K>(key);
    if (!k) return std::unexpected(k.error());
    auto old = this->raw_.remove(*k);
    if (!old) return std::unexpected(old.error());
    if (!old->has_value()) return std::optional<Value>();
    auto d = detail::decode_checked<V>(**old);
    if (!d) return std::unexpected(d.error());
    return std::optional<Value>(std::move(*d));
  }

  // Removes every row with a key in [lower, upper); an absent bound is open.
  // An inverted range removes nothing.
  std::expected<void, KvError> remove_range(const std::optional<Key>& lower, const std::optional<Key>& upper) const {
    auto bounds = this->encode_bounds(lower, upper);
    if (!bounds) return std::unexpected(bounds.error());
    RawRange walk = this->raw_.range(std::move(bounds->first), std::move(bounds->second));
    for (;;) {
      auto row = walk.next();
      if (!row) return std::unexpected(row.error());
      if (!row->has_value()) return {};
      auto removed = this->raw_.remove((*row)->key);
      if (!removed) return std::unexpected(removed.error());
    }
  }
};

template <Codec K, Codec V>
std::expected<ReadableTable<K, V>, KvError> open_table(const ReadTxn& txn, const TableDefinition<K, V>& def) {
  auto raw = txn.open_table(def.raw());
  if (!raw) return std::unexpected(raw.error());
  return ReadableTable<K, V>(*raw);
}

template <Codec K, Codec V>
std::expected<Table<K, V>, KvError> open_table(const WriteTxn& txn, const TableDefinition<K, V>& def) {
  auto raw = txn.open_table(def.raw());
  if (!raw) return std::unexpected(raw.error());
  return Table<K, V>(*raw);
}

}  // namespace platform::kv
