/*
 * Words an error that holds either a share error, which speaks for itself, or an I/O failure,
 * which is worded with its path.
 */
#include "lumbrel-core/readers/share_or_io_error.hpp"

#include "lumbrel-core/errors/path_debug.hpp"
#include "platform/error/overloaded.hpp"

namespace lumbrel_core::readers {

using platform::error::overloaded;
using B = platform::error::DebugBuilder;

std::string ShareOrIoError::message() const {
  return std::visit(overloaded{
                        [](const Share& v) { return v.error.message(); },
                        [](const Io& v) { return errors::io_error_on(v.path, v.source); },
                    },
                    v_);
}

std::string ShareOrIoError::debug() const {
  return std::visit(overloaded{
                        [](const Share& v) { return B("Share").item(v.error.debug()).finish(); },
                        [](const Io& v) { return errors::path_source_debug("Io", v.path, v.source); },
                    },
                    v_);
}

const platform::error::Error* ShareOrIoError::source() const {
  // Skips to the share error's own source, since message() already gives that error's words.
  if (const auto* s = get_if<Share>()) return s->error.source();
  // Points into this object, so it lasts no longer than the error.
  return &get_if<Io>()->source;
}

}  // namespace lumbrel_core::readers
