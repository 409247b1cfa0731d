// ReportError: why a reader's report could not be sealed or opened. No
// variant has a source.
#pragma once

#include <string>

#include "platform/error/variant_error.hpp"

namespace lumbrel_core::report {

namespace report_error {
// Empty tags: which one is held is all the error tells. They stand outside the class because its
// base takes them as template arguments before the class body begins.
struct TooLong {};
struct Malformed {};
struct UnknownVersion {};
struct WrongKey {};
struct BadSignature {};
struct BadName {};
}  // namespace report_error

// The aliases let callers write ReportError::Malformed, and the inherited constructors let
// std::unexpected of a bare tag become a ReportError.
class ReportError final
    : public platform::error::VariantError<report_error::TooLong, report_error::Malformed,
                                           report_error::UnknownVersion, report_error::WrongKey,
                                           report_error::BadSignature, report_error::BadName> {
 public:
  using TooLong = report_error::TooLong;
  using Malformed = report_error::Malformed;
  using UnknownVersion = report_error::UnknownVersion;
  using WrongKey = report_error::WrongKey;
  using BadSignature = report_error::BadSignature;
  using BadName = report_error::BadName;

  using VariantError::VariantError;

  std::string message() const override;
  std::string debug() const override;
};

}  // namespace lumbrel_core::report
