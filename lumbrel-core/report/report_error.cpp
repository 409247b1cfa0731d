/*
 * Gives the texts of ReportError, a sentence for people and a bare variant name, by visiting the
 * variant it holds. Each visit needs a lambda for every alternative, so adding a variant breaks
 * the build here until both texts exist.
 */
#include "lumbrel-core/report/report_error.hpp"

#include "lumbrel-core/report/sealed_report.hpp"
#include "platform/error/overloaded.hpp"

namespace lumbrel_core::report {

using platform::error::overloaded;

// TooLong names the 512-byte limit of the whole request, not the 480 bytes that sealing and
// opening compare with.
std::string ReportError::message() const {
  // std::visit wants one return type from all lambdas, hence the explicit std::string on those
  // that return a literal.
  return std::visit(
      overloaded{
          [](const TooLong&) { return "a report is longer than " + std::to_string(report_request_limit) + " bytes"; },
          [](const Malformed&) -> std::string { return "a report is cut short or not well formed"; },
          [](const UnknownVersion&) -> std::string { return "a report of an unknown version"; },
          [](const WrongKey&) -> std::string { return "a report does not open with this coffer's key"; },
          [](const BadSignature&) -> std::string { return "a report's signature does not hold"; },
          [](const BadName&) -> std::string {
            return "a report's name is too long or has characters a name may not have";
          },
      },
      v_);
}

std::string ReportError::debug() const {
  return std::visit(overloaded{
                        [](const TooLong&) { return std::string("TooLong"); },
                        [](const Malformed&) { return std::string("Malformed"); },
                        [](const UnknownVersion&) { return std::string("UnknownVersion"); },
                        [](const WrongKey&) { return std::string("WrongKey"); },
                        [](const BadSignature&) { return std::string("BadSignature"); },
                        [](const BadName&) { return std::string("BadName"); },
                    },
                    v_);
}

}  // namespace lumbrel_core::report
