// The blob protocol's fixed values: its ALPN, the request kinds, the request
// size limit and the codes with which a provider resets a response.
//
// One bidirectional stream per request: the requester's direction carries the
// request (a kind byte and its body) and is then finished; the provider's
// carries, for each wanted blob, its size as 8 bytes little-endian followed by
// its verified range encoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quay_blobs::get {

inline constexpr std::string_view alpn = "/quay-bytes/4";

// The kind byte of a request. Kinds 1, 8 and 9 belong to the protocol but are
// never sent here; a provider refuses them. Every other value is no kind.
inline constexpr std::uint8_t kind_get = 0;
inline constexpr std::uint8_t kind_observe = 1;
inline constexpr std::uint8_t kind_push = 8;
inline constexpr std::uint8_t kind_get_many = 9;

// The longest request a requester sends and the longest body a provider reads.
inline constexpr std::size_t max_request_size = 1'048'576;

// Bytes of a blob's size header in a response.
inline constexpr std::size_t size_header_len = 8;

// Codes a provider resets its response direction with.
inline constexpr std::uint64_t reset_refused = 1;    // unreadable, not a get, not served, refused
inline constexpr std::uint64_t reset_not_ready = 2;  // not ready, or a limit
inline constexpr std::uint64_t reset_failed = 3;     // any other failure while serving

}  // namespace quay_blobs::get
