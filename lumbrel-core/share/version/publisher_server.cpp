/*
 * Forwards a version build's serve request to the publisher the class holds, handing over blob,
 * manifest and record by move and returning its answer unchanged.
 */
#include "lumbrel-core/share/version/publisher_server.hpp"

namespace lumbrel_core::share::version {

asio::awaitable<std::expected<SharedManifest, errors::FetchError>> PublisherServer::serve_version(
    std::vector<std::uint8_t> blob, SharedManifest manifest, SignedManifestRecord record) {
  co_return co_await transport::quay::publisher::publisher_serve_version(publisher_, std::move(blob),
                                                                         std::move(manifest), std::move(record));
}

}  // namespace lumbrel_core::share::version
