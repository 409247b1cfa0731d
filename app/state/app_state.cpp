/*
 * Builds the state kept for the whole run and gives commands and tasks their access to owned
 * coffers. The coroutines wrap a blocking store call in a closure, run it on the pool and flatten
 * the two layers of failure into one, so a caller sees a single AppError.
 */
#include "app/state/app_state.hpp"

namespace lumbrel_app::state {

using lumbrel_core::store::CofferKind;

AppState::AppState(std::filesystem::path data_dir_, std::shared_ptr<StateStore> store_,
                   std::shared_ptr<lumbrel_core::disk::DiskRegistry> disks_, bool keys_protected_, Seams seams_)
    : data_dir(std::move(data_dir_)),
      store(std::move(store_)),
      disks(std::move(disks_)),
      local_network(platform::runtime::watch::channel(true).first),
      keys_protected(keys_protected_),
      seams(std::move(seams_)) {}

// Busy is what remains after the other alternatives, so a new alternative in SharingEntry would
// read as "busy" until it gets a line here.
std::string_view sharing_word(const SharingEntry* entry) {
  if (entry == nullptr) return "off";
  if (std::holds_alternative<Starting>(*entry)) return "starting";
  if (std::holds_alternative<Running>(*entry)) return "on";
  if (std::holds_alternative<FailedToStart>(*entry)) return "failed";
  return "busy";
}

// The pointer leads into the map itself, so use it only while the sharing lock is held; erasing
// the entry leaves it dangling.
const SharingEntry* sharing_entry(const SharingMap& map, const CofferId& coffer_id) {
  auto it = map.find(coffer_id);
  return it == map.end() ? nullptr : &it->second;
}

// If the settings cannot be read, `change` is not called and nothing is written.
std::expected<void, AppError> change_settings(StateStore& store,
                                              const std::function<void(lumbrel_core::store::Settings&)>& change) {
  auto settings = store.get_settings();
  if (!settings) return std::unexpected(AppError(settings.error()));
  change(*settings);
  if (auto r = store.put_settings(*settings); !r) return std::unexpected(AppError(r.error()));
  return {};
}

std::expected<std::vector<OwnedCoffer>, AppError> filter_owned_coffers(StateStore& store) {
  auto all = store.list_owned_coffers();
  if (!all) return std::unexpected(AppError(all.error()));
  std::vector<OwnedCoffer> out;
  for (auto& c : *all) {
    // Only the kind is checked here; coffers being removed are already absent from the store's
    // listing.
    if (c.kind == CofferKind::App) out.push_back(std::move(c));
  }
  return out;
}

asio::awaitable<std::expected<std::vector<OwnedCoffer>, AppError>> load_owned_coffers(const AppState& app) {
  // The closure holds its own share of the store, which keeps the database alive while the pool
  // works.
  auto work = [store = app.store] { return filter_owned_coffers(*store); };
  co_return flatten(co_await blocking(std::move(work)));
}

asio::awaitable<std::expected<OwnedCoffer, AppError>> with_owned_coffer(const AppState& app, CofferId coffer_id) {
  auto work = [store = app.store, coffer_id]() -> std::expected<OwnedCoffer, AppError> {
    auto row = store->get_owned_coffer(coffer_id);
    if (!row) return std::unexpected(AppError(row.error()));
    // A missing row and a coffer of another kind get the same refusal, while a database failure
    // keeps its own error.
    if (!*row || (*row)->kind != CofferKind::App) return std::unexpected(AppError::msg(std::string(not_on_device)));
    return std::move(**row);
  };
  co_return flatten(co_await blocking(std::move(work)));
}

asio::awaitable<std::expected<void, AppError>> set_sharing_wanted(const AppState& app, CofferId coffer_id,
                                                                 bool wanted) {
  auto work = [store = app.store, coffer_id, wanted]() -> std::expected<void, AppError> {
    auto r = store->set_sharing_wanted(coffer_id, wanted);
    if (!r) return std::unexpected(AppError(r.error()));
    return {};
  };
  co_return flatten(co_await blocking(std::move(work)));
}

}  // namespace lumbrel_app::state
