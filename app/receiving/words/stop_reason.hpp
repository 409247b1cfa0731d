// The sentence the window shows when a received coffer (or a preview) stopped
// on a download error, ended with the next step the caller advises.
//
// Pure apart from one WARN line for errors without words of their own;
// thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "app/receiving/status/status.hpp"
#include "lumbrel-core/errors/download_error.hpp"

namespace lumbrel_app::receiving {

using status::StopAdvice;

// "Use Try again" / "use Try again" and the other three pairs.
std::string_view advice_words(StopAdvice advice, bool capitalised);

std::string stop_reason_words(const lumbrel_core::errors::DownloadError& error, StopAdvice advice);

}  // namespace lumbrel_app::receiving
