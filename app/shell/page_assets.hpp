// The page the program carries inside itself: four files, each stored as a
// Brotli stream, keyed by their absolute path within the page's origin, and
// the policy hash of the page script. Nothing is read from disk and nothing is
// cached: every request unpacks its file again.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumbrel_app {

// A stored file.
struct PageAsset {
  std::string key;           // "/index.html", "/assets/…"
  std::string content_type;  // "text/html", "text/javascript", "text/css", "image/png"
  std::span<const unsigned char> stored;
};

// What the shell answers for one request of the page.
struct PageResponse {
  std::string content_type;
  // The policy to send in "Content-Security-Policy"; empty for all but HTML pages.
  std::string policy;
  std::string body;
};

class PageAssets {
 public:
  PageAssets(std::vector<PageAsset> assets, std::vector<std::string> script_hashes);

  // The files built into the program.
  static const PageAssets& embedded();

  // The unpacked file for an exact, case-sensitive key; nothing for an
  // unknown key or a stream that does not unpack whole.
  std::optional<std::string> get_asset(std::string_view key) const;
  // Every stored file, in table order.
  const std::vector<PageAsset>& list() const { return assets_; }
  // The hash sources for an HTML page's policy (the page script's hash).
  const std::vector<std::string>& page_hashes(std::string_view key) const;

  // The answer for a request of `path` (a fragment or query is not part of
  // it): the file with its type and, for an HTML page, `policy` extended by a
  // script-src of 'self' and the page's hashes. Nothing when there is no file.
  std::optional<PageResponse> serve(std::string_view path, std::string_view policy) const;

 private:
  std::vector<PageAsset> assets_;
  std::vector<std::string> script_hashes_;
};

// Unpacks a whole Brotli stream; nothing when it is broken or cut short.
std::optional<std::string> brotli_unpack(std::span<const unsigned char> stored);

}  // namespace lumbrel_app
