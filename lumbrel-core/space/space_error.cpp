/*
 * Turns the ledger's error into its message, its debug text and its cause, each by visiting the
 * variant held in `v_`. The visitors name every alternative and have no catch-all, so a new
 * alternative does not compile until all three methods handle it. Store and Lock hand message and
 * cause on to the error they hold.
 */
#include "lumbrel-core/space/space_error.hpp"

#include "lumbrel-core/errors/path_debug.hpp"
#include "platform/error/overloaded.hpp"

namespace lumbrel_core::space {

using platform::error::overloaded;
using B = platform::error::DebugBuilder;

std::string SpaceError::message() const {
  return std::visit(overloaded{
                        [](const DoesNotFit& v) {
                          return "does not fit: needs " + std::to_string(v.needed) + " bytes, " +
                                 std::to_string(v.available) + " are left";
                        },
                        [](const Io& v) { return errors::io_error_on(v.path, v.source); },
                        [](const Store& v) { return v.error.message(); },
                        [](const Lock& v) { return v.error.message(); },
                    },
                    v_);
}

// Unlike the message, the debug text keeps the wrapper's name around the inner error, so a log
// shows which side failed.
std::string SpaceError::debug() const {
  return std::visit(overloaded{
                        [](const DoesNotFit& v) {
                          return B("DoesNotFit")
                              .field("needed", std::to_string(v.needed))
                              .field("available", std::to_string(v.available))
                              .finish();
                        },
                        [](const Io& v) { return errors::path_source_debug("Io", v.path, v.source); },
                        [](const Store& v) { return B("Store").item(v.error.debug()).finish(); },
                        [](const Lock& v) { return B("Lock").item(v.error.debug()).finish(); },
                    },
                    v_);
}

// Store and Lock return the inner error's cause, not the inner error itself, whose text `message`
// has already given; a printed chain would otherwise repeat it. The explicit return types are
// needed because `std::visit` wants one type from all branches. For Io the pointer leads into this
// object and must not outlive it.
const platform::error::Error* SpaceError::source() const {
  return std::visit(overloaded{
                        [](const DoesNotFit&) -> const platform::error::Error* { return nullptr; },
                        [](const Io& v) -> const platform::error::Error* { return &v.source; },
                        [](const Store& v) { return v.error.source(); },
                        [](const Lock& v) { return v.error.source(); },
                    },
                    v_);
}

}  // namespace lumbrel_core::space
