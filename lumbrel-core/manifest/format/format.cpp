/*
 * Turns a manifest into bytes and back, with the same checks on both sides. Encoding checks first
 * and then writes the fields in order; decoding picks the layout from the first byte, reads the
 * fields, refuses leftover bytes and then checks the whole. Field order in the writer and in the
 * entry reader must stay in step, since nothing in the bytes marks where a field begins.
 */
#include "lumbrel-core/manifest/format/format.hpp"

#include <algorithm>

#include "lumbrel-core/manifest/compact/compact.hpp"
#include "lumbrel-core/names/names.hpp"
#include "platform/unicode/utf8.hpp"

namespace lumbrel_core::manifest {

namespace {

using compact::CompactDecodeError;

// path length (1) + empty path is refused, but the smallest readable entry
// is 1 + 1 + 1 + 32 bytes; used only to bound what is reserved ahead.
constexpr std::size_t min_entry_len = 35;

// Carries the decoder's own error inside the manifest error, so a caller can still tell its kind.
std::unexpected<ManifestError> malformed(const CompactDecodeError& e) {
  return std::unexpected(ManifestError(ManifestError::Malformed{e}));
}

// Appends to `out` as it goes, so a failure leaves the entries read so far in it; decode_manifest
// then drops the whole manifest. Paths and their order are not checked here.
std::expected<void, ManifestError> read_entries(compact::Reader& in, std::vector<ManifestEntry>& out) {
  auto count = in.varint();
  if (!count) return malformed(count.error());
  out.reserve(compact::reserve_hint(*count, in.remaining(), min_entry_len, sizeof(ManifestEntry)));
  // The count comes from the input, but each pass uses up at least 35 bytes or returns an error,
  // so the input's length bounds the loop.
  for (std::uint64_t i = 0; i < *count; ++i) {
    ManifestEntry e;
    auto path = in.text();
    if (!path) return malformed(path.error());
    auto size = in.varint();
    if (!size) return malformed(size.error());
    auto mtime = in.varint();
    if (!mtime) return malformed(mtime.error());
    auto hash = in.fixed<32>();
    if (!hash) return malformed(hash.error());
    e.path = std::move(*path);
    e.size = *size;
    e.mtime_secs = *mtime;
    e.hash = *hash;
    out.push_back(std::move(e));
  }
  return {};
}

}  // namespace

std::expected<void, ManifestError> check_manifest_name(std::string_view name) {
  // A name that is not UTF-8 could be written but never read back.
  if (!platform::unicode::is_valid_utf8(name) || !names::coffer_name_chars_ok(name)) return std::unexpected(ManifestError::InvalidName{std::string(name)});
  return {};
}

std::expected<void, ManifestError> check_manifest_path(std::string_view path) {
  auto bad = [&] { return std::unexpected(ManifestError::InvalidPath{std::string(path)}); };
  if (path.empty() || !platform::unicode::is_valid_utf8(path)) return bad();
  if (path.find('\0') != std::string_view::npos || path.find('\\') != std::string_view::npos) return bad();
  std::size_t start = 0;
  // Each pass takes one component. For "a/" the second pass starts at the end of the string, where
  // substr gives an empty view instead of throwing, and the empty component is refused. Whole
  // components are compared, so "..x" passes.
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view comp =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (comp.empty() || comp == "." || comp == "..") return bad();
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return {};
}

std::expected<void, ManifestError> check_manifest_entries(const Manifest& manifest) {
  if (auto r = check_manifest_name(manifest.name); !r) return r;
  for (const ManifestEntry& e : manifest.entries) {
    if (auto r = check_manifest_path(e.path); !r) return r;
  }
  // std::string compares its chars as unsigned bytes (char_traits<char>::lt).
  for (std::size_t i = 1; i < manifest.entries.size(); ++i) {
    // Comparing neighbours is enough to order the whole list, and the strict "less" refuses
    // duplicates as well. Bytes are compared, not components: "a.b" comes before "a/b", since '.'
    // is 0x2E and '/' is 0x2F.
    if (!(manifest.entries[i - 1].path < manifest.entries[i].path)) {
      return std::unexpected(ManifestError::NotSorted{manifest.entries[i].path});
    }
  }
  return {};
}

std::expected<std::vector<std::uint8_t>, ManifestError> encode_manifest(const Manifest& manifest) {
  if (auto r = check_manifest_entries(manifest); !r) return std::unexpected(r.error());
  compact::Writer out;
  out.byte(manifest_format_written);
  out.boolean(manifest.partial);
  out.text(manifest.name);
  out.varint(manifest.entries.size());
  for (const ManifestEntry& e : manifest.entries) {
    out.text(e.path);
    out.varint(e.size);
    out.varint(e.mtime_secs);
    // No length goes before the hash; the reader takes exactly 32 bytes.
    out.raw(e.hash);
  }
  return out.take();
}

std::expected<Manifest, ManifestError> decode_manifest(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::unexpected(ManifestError::EmptyInput{});
  const std::uint8_t version = bytes[0];
  if (version != 1 && version != 2) return std::unexpected(ManifestError::UnsupportedVersion{version});
  compact::Reader in(bytes.subspan(1));
  Manifest m;
  // A format 1 input skips this block and keeps the name and partial flag that a new Manifest
  // starts with.
  if (version == 2) {
    auto partial = in.boolean();
    if (!partial) return malformed(partial.error());
    auto name = in.text();
    if (!name) return malformed(name.error());
    m.partial = *partial;
    m.name = std::move(*name);
  }
  if (auto r = read_entries(in, m.entries); !r) return std::unexpected(r.error());
  // Comes before the content checks, so input with both leftover bytes and a bad path reports the
  // leftover bytes.
  if (in.remaining() != 0) return std::unexpected(ManifestError::TrailingBytes{in.remaining()});
  if (auto r = check_manifest_entries(m); !r) return std::unexpected(r.error());
  return m;
}

}  // namespace lumbrel_core::manifest
