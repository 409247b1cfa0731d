// The reader-paths task of one served reader connection: it records in the
// serving counters that a reader reached this device directly (`direct`),
// or that it stayed on a relay for `relay_only_after` (`relay_only`). Both
// marks only ever go from false to true while the coffer is served.
//
// Ends once a direct path is selected or the connection is gone; the
// connection handling stops it when the connection ends.
#pragma once

#include <chrono>

#include <asio/awaitable.hpp>

#include "lumbrel-core/transport/quay/activity/counters.hpp"
#include "platform/net/connection.hpp"

namespace lumbrel_core::transport::quay::reader_paths {

asio::awaitable<void> reader_paths_task(platform::net::Connection connection,
                                        std::chrono::nanoseconds relay_only_after,
                                        activity::SharedCounters counters, activity::ActivitySender sender);

}  // namespace lumbrel_core::transport::quay::reader_paths
