/*
 * Serves the page's files out of the program's own image. The first call of embedded() looks up
 * each entry of the build's file table in the GLib resource and keeps a view of its stored bytes;
 * later calls return the same object. get_asset and serve search that list by exact key and unpack
 * the match through brotli_unpack, passing an empty result on to the caller. The lookups change
 * nothing in the object, and each one unpacks with a decoder of its own.
 */
#include "app/shell/page_assets.hpp"

#include <brotli/decode.h>
#include <gio/gio.h>

#include <algorithm>
#include <array>
#include <memory>
#include <stdexcept>

extern "C" GResource* lumbrel_page_get_resource(void);

namespace lumbrel_app {

namespace {

struct PageFile {
  const char* key;
  const char* content_type;
};

#include "lumbrel/page_table.inc"

constexpr PageFile kPageFiles[] = {LUMBREL_PAGE_FILES};

}  // namespace

// Loops over feeding input, decoding and collecting output until the decoder reports the end, an
// error, or a need for input that is no longer there. A 10000-byte stream is offered in windows of
// 4096, 4096 and 1808 bytes. Empty input offers nothing, so the decoder asks for more and the
// result is nullopt.
std::optional<std::string> brotli_unpack(std::span<const unsigned char> stored) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) throw std::bad_alloc();
  std::string out;
  out.reserve(stored.size());
  std::array<std::uint8_t, 4096> buffer{};
  const std::uint8_t* next_in = stored.data();
  std::size_t avail_in = 0;
  std::size_t offered = 0;
  for (;;) {
    // The decoder itself advances next_in and lowers avail_in, so a new window is set only once
    // the last one is used up; setting it earlier would drop unread bytes.
    if (avail_in == 0 && offered < stored.size()) {
      // Fed through 4 KiB windows, as the stream would arrive from a reader.
      const std::size_t n = std::min<std::size_t>(4096, stored.size() - offered);
      next_in = stored.data() + offered;
      avail_in = n;
      offered += n;
    }
    std::uint8_t* next_out = buffer.data();
    std::size_t avail_out = buffer.size();
    const auto result =
        BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // Output is collected before the result is looked at, because the last bytes can arrive
    // together with success.
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - avail_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Bytes after the end of the stream mean it is not the stream we stored.
        if (avail_in != 0 || offered != stored.size()) return std::nullopt;
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        if (offered == stored.size()) return std::nullopt;
        break;
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
  }
}

PageAssets::PageAssets(std::vector<PageAsset> assets, std::vector<std::string> script_hashes)
    : assets_(std::move(assets)), script_hashes_(std::move(script_hashes)) {}

const PageAssets& PageAssets::embedded() {
  static const PageAssets assets = [] {
    GResource* resource = lumbrel_page_get_resource();
    std::vector<PageAsset> list;
    for (const auto& file : kPageFiles) {
      const std::string path = std::string("/lumbrel/page") + file.key;
      GBytes* bytes = g_resource_lookup_data(resource, path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
      if (bytes == nullptr) throw std::logic_error("the embedded page lacks " + path);
      gsize size = 0;
      const auto* data = static_cast<const unsigned char*>(g_bytes_get_data(bytes, &size));
      // The resource lives in the program's image for its whole run.
      g_bytes_unref(bytes);
      // The span views the resource's bytes without copying them; only the key and the type are
      // copied.
      list.push_back({file.key, file.content_type, {data, size}});
    }
    return PageAssets(std::move(list), {LUMBREL_PAGE_SCRIPT_HASH});
  }();
  return assets;
}

std::optional<std::string> PageAssets::get_asset(std::string_view key) const {
  for (const auto& asset : assets_) {
    if (asset.key == key) return brotli_unpack(asset.stored);
  }
  return std::nullopt;
}

const std::vector<std::string>& PageAssets::page_hashes(std::string_view) const { return script_hashes_; }

std::optional<PageResponse> PageAssets::serve(std::string_view path, std::string_view policy) const {
  for (const auto& asset : assets_) {
    if (asset.key != path) continue;
    auto body = brotli_unpack(asset.stored);
    if (!body) return std::nullopt;
    PageResponse response{asset.content_type, "", std::move(*body)};
    if (asset.content_type == "text/html") {
      // With the policy "default-src 'self'" and the hash 'sha256-x' this gives "default-src
      // 'self'; script-src 'self' 'sha256-x'".
      response.policy = std::string(policy) + "; script-src 'self'";
      for (const auto& hash : page_hashes(path)) response.policy += " " + hash;
    }
    return response;
  }
  return std::nullopt;
}

}  // namespace lumbrel_app
