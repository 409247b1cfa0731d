// Start at login: reading the login entry through the registry query's text,
// comparing it with what it should be, and making it match the stored
// choice once at every start.
//
// Blocking (runs the query, reads the database); thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "app/state/seams.hpp"

namespace lumbrel_app::login {

inline constexpr std::string_view product_name = "Lumbrel";

enum class EntryState { missing, matching, different };
struct LoginEntry {
  EntryState state = EntryState::missing;
  bool switched_off = false;
};

// The data of the product's value of `type` in a query's text, or none.
std::optional<std::string> find_product_reg_value(std::string_view output, std::string_view type);
// The query's standard output for `key`, or none.
std::optional<std::string> reg_query(std::string_view key);
LoginEntry read_start_at_login(const std::filesystem::path& program);
// What to do for the wanted choice and the entry as read.
state::LoginDecision decide_login_entry(bool wanted, const LoginEntry& entry);
void make_login_entry_match(lumbrel_core::store::StateStore& store, state::Desktop& desktop);
asio::awaitable<void> announce_start_at_login(platform::shell::AppHandle app);

}  // namespace lumbrel_app::login
