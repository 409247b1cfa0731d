// Adding a received coffer: a pasted link becomes a coffer this computer
// receives into the chosen folder. The coffer is prepared (its download
// lock, its folder and mark, its link in the secret store), recorded, its
// choice of what not to get and its name saved, then handed to its
// receiver. A failure undoes what came before it, always under the coffer's
// download lock, and answers one sentence for the window.
//
// Threading: one asynchronous operation; every step on files, the secret
// store or the database runs on the blocking pool, one after the other.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/receiving/holder/holder.hpp"
#include "app/state/app_state.hpp"

namespace lumbrel_app::receiving::add {

inline constexpr std::string_view log_target = "lumbrel_app::receiving::commands";

inline constexpr std::string_view link_not_whole =
    "This link is not whole. Copy all of it from the message: it is long.";
inline constexpr std::string_view being_added = "This coffer is being added already.";
inline constexpr std::string_view lock_elsewhere =
    "Another Lumbrel program on this computer is getting this coffer right now. Close it, then try again.";
inline constexpr std::string_view still_forgotten =
    "This coffer is still being forgotten. Restart Lumbrel, then add it again.";
inline constexpr std::string_view not_added = "It could not be added. Try again in a moment.";
inline constexpr std::string_view choice_not_saved =
    "What not to get could not be saved, so the coffer was not added. Try again in a moment.";
inline constexpr std::string_view choice_half_undone =
    "What not to get could not be saved. Nothing is being got: use Forget this coffer\u2026, then add it again.";

// The coffer id's text, or the sentence of the failure.
asio::awaitable<std::expected<std::string, std::string>> add_received_coffer(
    holder::AppHandle app, std::string text, std::filesystem::path folder, std::string name,
    std::vector<std::string> left_out, state::AppState& state, holder::Receivers& receivers);

}  // namespace lumbrel_app::receiving::add
