// Error words: the one sentence the window shows for a failure. Failures of
// the state database and of the secret store have fixed words whatever the
// operation was; whenever prepared or derived words replace an error, the
// full error is logged so that nothing is lost.
//
// Plain functions of their input; thread-safe.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "app/error/app_error.hpp"
#include "lumbrel-core/errors/lock_error.hpp"

namespace lumbrel_app::words {

using error::AppError;

inline constexpr std::string_view records_sentence =
    "Lumbrel's own records on this computer could not be read or written. Try again in a moment.";
inline constexpr std::string_view passwords_sentence =
    "Lumbrel could not reach the passwords this computer keeps for it. Unlock them, or allow Lumbrel when it "
    "asks, then try again.";
inline constexpr std::string_view folder_or_file_sentence =
    "Something on this computer failed (a folder or a file). Try again.";
// Shown beside a coffer whose readers reach it only through the relay.
inline constexpr std::string_view relay_hint =
    "People can download only through the relay, which is slower. A firewall probably blocks Lumbrel: open your "
    "system's firewall settings and allow incoming UDP for Lumbrel on the network you are on.";
// Shown beside a coffer whose computer no one outside its own network can reach: the router
// mapped no port and no relay is connected.
inline constexpr std::string_view outside_unreachable_hint =
    "Only computers on this network can get it now: the router here did not let Lumbrel be reached from outside, "
    "and no relay is connected. Someone elsewhere can use the link once you are on a network that allows it (turn "
    "on UPnP or NAT-PMP in the router's settings), or once a relay set in About Lumbrel answers.";

// The prepared words of one error value by its type and variant, or none.
std::optional<std::string> store_problem_words(const platform::error::Error& error);
// The prepared words of the first link along the chain that has them
// (logged with the whole error), or none.
std::optional<std::string> words_in_error_chain(const AppError& error);
// Prepared words, else the error's full text.
std::string error_to_words(const AppError& error);
std::string map_err_to_words(AppError error);
// The words of the receiving side, which knows more kinds of failure.
std::string receive_error_words(const AppError& error);
// The first character upper-cased (full mapping), a full stop added unless
// the text ends in ".", "!" or "?"; an empty text stays empty.
std::string as_sentence(std::string_view text);

// An awaited blocking step's outcome as the page gets it: the runtime's
// text for a step that did not finish, the words of the step's error.
template <class T>
std::expected<T, std::string> step_words(std::expected<std::expected<T, AppError>, AppError> outcome) {
  if (!outcome) return std::unexpected(outcome.error().full_text());
  if (!*outcome) return std::unexpected(map_err_to_words(std::move(outcome->error())));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(**outcome);
  }
}

// The words for a received coffer's lock that could not be taken.
std::string lock_problem_words(const lumbrel_core::errors::LockError& error);

}  // namespace lumbrel_app::words
