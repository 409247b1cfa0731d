// The coffer's publisher as the version build sees it: the cache folder the
// latest manifest goes to, and the switch to a new served version.
#pragma once

#include "lumbrel-core/share/version/version.hpp"
#include "lumbrel-core/transport/quay/publisher/publisher.hpp"

namespace lumbrel_core::share::version {

class PublisherServer final : public VersionServer {
 public:
  explicit PublisherServer(transport::quay::publisher::Publisher publisher) : publisher_(std::move(publisher)) {}

  const std::filesystem::path& cache_folder() const override { return publisher_.cache_folder; }
  asio::awaitable<std::expected<SharedManifest, errors::FetchError>> serve_version(
      std::vector<std::uint8_t> blob, SharedManifest manifest, SignedManifestRecord record) override;

 private:
  transport::quay::publisher::Publisher publisher_;
};

}  // namespace lumbrel_core::share::version
