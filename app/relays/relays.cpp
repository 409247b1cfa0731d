/*
 * Checks, stores and reads the user's relay list and off switch, and turns them into what
 * endpoints and fetchers take. Writing passes the URLs through the check and stores its cleaned
 * result; reading gives back the row as it stands. The coroutine runs the read on the pool and
 * falls back to a default choice on failure, so its callers need no error path.
 */
#include "app/relays/relays.hpp"

#include <algorithm>

#include "app/state/app_state.hpp"
#include "platform/crypto/random.hpp"
#include "platform/log/log.hpp"
#include "platform/relay/url.hpp"

namespace lumbrel_app::relays {

namespace {

constexpr std::string_view log_target = "lumbrel_app::relays";

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

}  // namespace

std::expected<std::vector<std::string>, std::string> checked_relay_urls(const std::vector<std::string>& urls) {
  std::vector<std::string> out;
  for (const auto& given : urls) {
    const auto url = trimmed(given);
    if (url.empty() || std::find(out.begin(), out.end(), url) != out.end()) continue;
    // What a link's hint can carry, and what a relay client can connect to.
    if (auto hint = platform::net::RelayUrl::parse(url); !hint) return std::unexpected(hint.error().message());
    if (auto usable = platform::relay::parse_relay_url(url); !usable) {
      return std::unexpected("not a relay URL: " + usable.error());
    }
    out.push_back(url);
  }
  return out;
}

std::expected<RelayChoice, error::AppError> read_relay_choice(state::StateStore& store) {
  auto settings = store.get_settings();
  if (!settings) return std::unexpected(error::AppError(settings.error()));
  return RelayChoice{settings->relays, settings->relays_off};
}

std::expected<void, error::AppError> write_relay_choice(state::StateStore& store, const RelayChoice& choice) {
  auto urls = checked_relay_urls(choice.urls);
  if (!urls) return std::unexpected(error::AppError::msg(urls.error()));
  return state::change_settings(store, [&](lumbrel_core::store::Settings& settings) {
    settings.relays = *urls;
    settings.relays_off = choice.off;
  });
}

asio::awaitable<RelayChoice> relay_choice(const state::AppState& app) {
  // Named first: a capturing lambda written inside the co_await would be destroyed twice,
  // releasing the store each time.
  auto step = [store = app.store] { return read_relay_choice(*store); };
  auto read = co_await state::blocking(std::move(step));
  auto choice = state::flatten(std::move(read));
  if (!choice) {
    LOG_WARN(log_target, "the relay settings cannot be read; no relay is used", {{"error", choice.error().full_text()}});
    // A default choice has no URLs and is not off, so relay_mode_of gives a custom mode with an
    // empty list, not the disabled kind.
    co_return RelayChoice{};
  }
  co_return std::move(*choice);
}

platform::net::RelayMode relay_mode_of(const RelayChoice& choice) {
  platform::net::RelayMode mode;
  if (choice.off) {
    mode.kind = platform::net::RelayMode::Kind::disabled;
    return mode;
  }
  mode.kind = platform::net::RelayMode::Kind::custom;
  for (const auto& text : choice.urls) {
    // The text is parsed again here, and one that does not parse is skipped instead of failing the
    // whole mode.
    if (auto url = platform::net::RelayUrl::parse(text)) mode.extra.push_back(std::move(*url));
  }
  return mode;
}

lumbrel_core::download::EndpointSettings receiving_settings(const RelayChoice& choice) {
  auto settings = lumbrel_core::download::new_preview_handle(
      platform::crypto::random_secret<32>(), choice.off ? lumbrel_core::download::relay_mode_local_only : 0);
  // With no URLs the handle's own value stays. The list is passed even when relays are off, so the
  // mode given above has to carry that.
  if (!choice.urls.empty()) settings.relays = choice.urls;
  return settings;
}

}  // namespace lumbrel_app::relays
