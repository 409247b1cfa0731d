// FetchError: the error of getting data from a coffer's owner over the network.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/error/io_error.hpp"
#include "platform/error/variant_error.hpp"

namespace lumbrel_core::errors {

namespace fetch_error {
struct Bind { std::string reason; };
// `answer`: what answered at the owner's address, when something did.
// OlderProtocol and NewerProtocol: the owner's program refused this one's
// protocol and speaks an earlier (later) version of it; ProtocolNotSpoken:
// it refused it and which one is later could not be told.
enum class OwnerAnswer : std::uint8_t { None, ProtocolNotSpoken, OtherKey, OlderProtocol, NewerProtocol };
struct Unreachable {
  std::string reason;
  OwnerAnswer answer = OwnerAnswer::None;
};
struct NoRecord {};
struct UnknownCoffer {};
struct Refused {};
struct NotReady {};
struct Corrupt {};
struct OwnerFailed {};
struct Interrupted { std::string reason; };
struct Cancelled {};
// A blob that was to have one size (or stay under a cap) and came with
// another: the size asked for, and the size announced or reached.
struct SizeMismatch {
  std::uint64_t expected = 0;
  std::uint64_t got = 0;
  friend bool operator==(const SizeMismatch&, const SizeMismatch&) = default;
};
// What was wrong with the peer's answer.
struct Protocol {
  std::string what;
  std::optional<SizeMismatch> size = std::nullopt;
};
struct Storage { std::string reason; };
struct Io { platform::error::IoError source; };
}  // namespace fetch_error

class FetchError final
    : public platform::error::VariantError<fetch_error::Bind, fetch_error::Unreachable, fetch_error::NoRecord,
                                           fetch_error::UnknownCoffer, fetch_error::Refused, fetch_error::NotReady,
                                           fetch_error::Corrupt, fetch_error::OwnerFailed,
                                           fetch_error::Interrupted, fetch_error::Cancelled,
                                           fetch_error::Protocol, fetch_error::Storage, fetch_error::Io> {
 public:
  using Bind = fetch_error::Bind;
  using Unreachable = fetch_error::Unreachable;
  using NoRecord = fetch_error::NoRecord;
  using UnknownCoffer = fetch_error::UnknownCoffer;
  using Refused = fetch_error::Refused;
  using NotReady = fetch_error::NotReady;
  using Corrupt = fetch_error::Corrupt;
  using OwnerFailed = fetch_error::OwnerFailed;
  using Interrupted = fetch_error::Interrupted;
  using Cancelled = fetch_error::Cancelled;
  using Protocol = fetch_error::Protocol;
  using SizeMismatch = fetch_error::SizeMismatch;
  using Storage = fetch_error::Storage;
  using Io = fetch_error::Io;

  using VariantError::VariantError;
  FetchError(platform::error::IoError e) : VariantError(Io{std::move(e)}) {}  // NOLINT: wrapping is implicit

  std::string message() const override;
  std::string debug() const override;
  const platform::error::Error* source() const override;
};

}  // namespace lumbrel_core::errors
