/*
 * Turns the stored error into user text, a debug form and a cause by visiting the variant with one
 * lambda per alternative. The four wrapped errors answer for themselves, so wrapping changes
 * neither their text nor their cause, while the debug form puts the wrapper's name around theirs.
 */
#include "lumbrel-core/coffer_life/coffer_life_error.hpp"

#include "lumbrel-core/errors/path_debug.hpp"
#include "platform/error/overloaded.hpp"

namespace lumbrel_core::coffer_life {

using platform::error::debug_str;
using platform::error::Error;
using platform::error::overloaded;
using B = platform::error::DebugBuilder;

// std::visit needs one return type from all the lambdas, so the first spells out std::string; its
// bare literal would otherwise give a const char*.
std::string CofferLifeError::message() const {
  return std::visit(
      overloaded{
          [](const NotFound&) -> std::string { return "the coffer is not on this device"; },
          [](const Drive& v) {
            return v.message + "; the coffer stays as it is and is finished at the next start";
          },
          [](const Store& v) { return v.error.message(); },
          [](const Secret& v) { return v.error.message(); },
          [](const Share& v) { return v.error.message(); },
          [](const Lock& v) { return v.error.message(); },
          [](const Io& v) { return errors::io_error_on(v.path, v.source); },
      },
      v_);
}

std::string CofferLifeError::debug() const {
  return std::visit(
      overloaded{
          [](const NotFound&) { return B("NotFound").finish(); },
          [](const Drive& v) { return B("Drive").item(debug_str(v.message)).finish(); },
          [](const Store& v) { return B("Store").item(v.error.debug()).finish(); },
          [](const Secret& v) { return B("Secret").item(v.error.debug()).finish(); },
          [](const Share& v) { return B("Share").item(v.error.debug()).finish(); },
          [](const Lock& v) { return B("Lock").item(v.error.debug()).finish(); },
          [](const Io& v) { return errors::path_source_debug("Io", v.path, v.source); },
      },
      v_);
}

// The wrappers hand on the inner error's source and not the inner error itself, whose text is
// already this error's message and would show twice in a printed chain. For Io the pointer leads
// into this object, so it must not be kept longer than the error.
const Error* CofferLifeError::source() const {
  return std::visit(overloaded{
                        [](const NotFound&) -> const Error* { return nullptr; },
                        [](const Drive&) -> const Error* { return nullptr; },
                        [](const Store& v) { return v.error.source(); },
                        [](const Secret& v) { return v.error.source(); },
                        [](const Share& v) { return v.error.source(); },
                        [](const Lock& v) { return v.error.source(); },
                        [](const Io& v) -> const Error* { return &v.source; },
                    },
                    v_);
}

}  // namespace lumbrel_core::coffer_life
