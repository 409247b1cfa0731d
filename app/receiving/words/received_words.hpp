// The words of a receiving command's failure: the receiving side's words,
// except that a coffer the database no longer holds (not received, or being
// forgotten) reads as not received here any more, not as a records failure.
#pragma once

#include <string>
#include <string_view>

#include "app/error/app_error.hpp"

namespace lumbrel_app::receiving {

inline constexpr std::string_view not_received_sentence = "This coffer is not received here any more.";

// True when the chain holds the store's "this coffer is not in the database".
bool coffer_not_in_database(const error::AppError& error);

std::string received_error_words(const error::AppError& error);

}  // namespace lumbrel_app::receiving
