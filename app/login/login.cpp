/*
 * Compares the registry's login entry with the command line this program should have, and settles
 * whether to write, remove or leave it. `make_login_entry_match` drives this: the desktop gives
 * the program path, the settings give the choice, two registry queries are parsed as text, and the
 * decision goes back to the desktop.
 */
#include "app/login/login.hpp"

#include "app/state/app_state.hpp"
#include "platform/desktop/registry.hpp"
#include "platform/log/log.hpp"

namespace lumbrel_app::login {

namespace {

constexpr std::string_view log_target = "lumbrel_app::login::run";

bool equal_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Expects lines of four spaces, name, four spaces, type, four spaces, data. Lines without the
// indent are skipped, the name must match whole but in either ASCII case, and the first match
// wins.
std::optional<std::string> find_product_reg_value(std::string_view output, std::string_view type) {
  std::string separator(4, ' ');
  separator.append(type);
  separator.append(4, ' ');
  while (!output.empty()) {
    auto nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    output = nl == std::string_view::npos ? std::string_view{} : output.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.starts_with("    ")) continue;
    line.remove_prefix(4);
    // Splits at the first separator, so the same text inside the data stays part of it.
    auto sep = line.find(separator);
    if (sep == std::string_view::npos) continue;
    std::string_view name = line.substr(0, sep);
    std::string_view data = line.substr(sep + separator.size());
    while (!data.empty() && (data.back() == ' ' || data.back() == '\t' || data.back() == '\r')) data.remove_suffix(1);
    if (equal_ascii_case(name, product_name)) return std::string(data);
  }
  return std::nullopt;
}

std::optional<std::string> reg_query(std::string_view key) {
  auto places = platform::desktop::user_registry_places(platform::desktop::hive_name);
  if (!places) return std::nullopt;
  return platform::desktop::reg_query(*places, key);
}

LoginEntry read_start_at_login(const std::filesystem::path& program) {
  // A query that gives nothing becomes empty text, so it reads as a missing entry.
  std::string run = reg_query(platform::desktop::run_key).value_or("");
  std::string approval = reg_query(platform::desktop::run_approval_key).value_or("");
  auto value = find_product_reg_value(run, "REG_SZ");
  if (!value) return LoginEntry{};
  LoginEntry entry;
  if (auto bin = find_product_reg_value(approval, "REG_BINARY"); bin && bin->size() >= 2) {
    int hi = hex_digit((*bin)[0]);
    int lo = hex_digit((*bin)[1]);
    // Only the lowest bit of the first byte counts: `03` is odd, so switched off, and `02` is
    // even, so not. Text that is not hex leaves the flag false.
    if (hi >= 0 && lo >= 0) entry.switched_off = ((hi * 16 + lo) & 1) == 1;
  }
  std::string expected(1, '"');
  expected.append(program.string());
  expected.append("\" --autostarted");
  // The comparison is exact, so another path, other quoting or other letter case counts as
  // different.
  entry.state = *value == expected ? EntryState::matching : EntryState::different;
  return entry;
}

state::LoginDecision decide_login_entry(bool wanted, const LoginEntry& entry) {
  using state::LoginDecision;
  if (wanted) {
    if (entry.state == EntryState::missing) return LoginDecision::write;
    if (entry.state == EntryState::matching) return LoginDecision::leave;
    // A differing entry is rewritten only while it is switched on; one that is switched off stays
    // as it is.
    return entry.switched_off ? LoginDecision::leave : LoginDecision::write;
  }
  return entry.state == EntryState::missing ? LoginDecision::leave : LoginDecision::remove;
}

void make_login_entry_match(lumbrel_core::store::StateStore& store, state::Desktop& desktop) {
  auto program = desktop.login_command_line();
  if (!program) return;
  // Settings that cannot be read count as wanting the entry.
  bool wanted = true;
  if (auto settings = store.get_settings()) wanted = settings->start_at_login;
  auto decision = decide_login_entry(wanted, read_start_at_login(*program));
  // Called for `leave` too, so the desktop receives each decision.
  if (auto r = desktop.write_login_entry(decision, *program); !r) {
    LOG_WARN(log_target, "the login entry was not made to match", {{"error", r.error().full_text()}});
  }
}

asio::awaitable<void> announce_start_at_login(platform::shell::AppHandle app) {
  co_await app.state<state::AppState>().seams.desktop->refresh_tray(app);
  app.emit("start-at-login-changed", nullptr);
}

}  // namespace lumbrel_app::login
