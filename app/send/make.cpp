/*
 * Turns chosen paths into linked entries, either of a new coffer (make_coffer) or of one that
 * exists (link_paths_step). Both first put all paths through the judging gate, then build the
 * entries in memory and store them last, so a refusal on the way leaves no entry behind.
 * make_coffer also sets up the device, takes the setup lock and checks the name before it creates
 * the coffer, and it starts removing the coffer again when linking fails.
 */
#include "app/send/make.hpp"

#include <chrono>

#include "app/keys/keys.hpp"
#include "app/send/judge.hpp"
#include "app/state/app_state.hpp"
#include "lumbrel-core/checks/folder_checks.hpp"
#include "lumbrel-core/coffer_life/coffer_life.hpp"
#include "lumbrel-core/locks/lock_files.hpp"
#include "lumbrel-core/names/names.hpp"
#include "platform/error/overloaded.hpp"
#include "platform/log/log.hpp"

namespace lumbrel_app::send {

namespace fs = std::filesystem;
using lumbrel_core::store::LinkedEntry;

namespace {

constexpr std::string_view log_target = "lumbrel_app::send";

// One entry per path, judged against the coffer and each other; nothing stored.
std::expected<std::vector<LinkedEntry>, AppError> make_entries(const std::vector<std::string>& paths,
                                                               StateStore& store, const OwnedCoffer& coffer,
                                                               const fs::path& data_folder) {
  // Passed to each check, so a path is also held against those before it in the same call. If the
  // third of three is refused, the two built so far are dropped with the list.
  std::vector<LinkedEntry> made;
  for (const std::string& p : paths) {
    auto entry = lumbrel_core::checks::check_path_to_link(store, coffer.coffer_id, data_folder, made, p, now_ms());
    if (!entry) return std::unexpected(AppError(std::move(entry.error())));
    made.push_back(std::move(*entry));
  }
  return made;
}

std::expected<void, AppError> store_entries(StateStore& store, const OwnedCoffer& coffer,
                                            const std::vector<LinkedEntry>& entries) {
  // Stops at the first failure: when the second of three fails, the first stays stored and the
  // third is not tried.
  for (const LinkedEntry& e : entries) {
    if (auto added = store.add_linked_entry(coffer.coffer_id, e); !added) {
      return std::unexpected(AppError(std::move(added.error())));
    }
  }
  return {};
}

}  // namespace

AppError name_problem_error(const lumbrel_core::names::CofferNameError& problem) {
  using E = lumbrel_core::names::CofferNameError;
  std::string words;
  if (problem.is<E::Empty>()) {
    words = "Give it a name first.";
  } else if (problem.is<E::TooLong>()) {
    words = "The name can have at most 60 characters.";
  } else if (problem.is<E::BadCharacter>()) {
    words = "The name cannot hold invisible characters.";
  } else {
    // Takes each problem not named above, so a new kind of name error needs its own branch before
    // this one.
    words = "You already send something with this name. Choose another.";
  }
  return AppError::msg(std::move(words));
}

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // The count is signed, and casting -1 would give 18446744073709551615, so a clock set before the
  // epoch counts as 0.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void log_warn_send(std::string_view message, const AppError& error) {
  LOG_WARN(log_target, message, {{"error", error.full_text()}});
}

std::expected<void, AppError> add_send_entries(const std::vector<std::string>& paths, StateStore& store,
                                               const OwnedCoffer& coffer, const fs::path& data_folder) {
  auto entries = make_entries(paths, store, coffer, data_folder);
  if (!entries) return std::unexpected(std::move(entries.error()));
  // Done between building and storing, so the stored entry carries the mark. One folder gives true
  // and one file false; with two folders neither is touched.
  if (entries->size() == 1) entries->front().at_top = entries->front().is_dir;
  return store_entries(store, coffer, *entries);
}

std::expected<OwnedCoffer, AppError> make_coffer(const platform::shell::AppHandle& app,
                                                 const std::vector<std::string>& paths, const fs::path& data_folder,
                                                 const std::string& name, StateStore& store,
                                                 state::Desktop& desktop) {
  auto rules = gather_send_context(app, store, data_folder);
  if (!rules) return std::unexpected(std::move(rules.error()));
  // Comes before anything is created, so a refused path ends the step without device set-up, lock
  // or coffer. A new coffer has no names, listed paths or top entry to judge against. Paths with
  // an "ask" verdict pass.
  if (auto judged = check_paths_or_refuse(paths, std::move(*rules), {}, std::nullopt); !judged) {
    return std::unexpected(std::move(judged.error()));
  }
  if (auto set_up = keys::ensure_device_set_up(store, data_folder); !set_up) {
    return std::unexpected(std::move(set_up.error()));
  }
  auto secrets = keys::open_device_secrets(store);
  if (!secrets) return std::unexpected(std::move(secrets.error()));
  // Held to the end of the step, so that no other send passes the name
  // check with the same name meanwhile.
  auto setup_lock = lumbrel_core::locks::take_setup_lock(data_folder);
  if (!setup_lock) return std::unexpected(AppError(std::move(setup_lock.error())));

  // Read under the lock: a list read before it could miss a coffer that another send was just
  // adding.
  auto coffers = state::filter_owned_coffers(store);
  if (!coffers) return std::unexpected(std::move(coffers.error()));
  std::vector<std::string> names;
  for (const OwnedCoffer& c : *coffers) names.push_back(c.name);
  auto checked = lumbrel_core::names::check_coffer_name(name, names);
  if (!checked) return std::unexpected(name_problem_error(checked.error()));

  auto made = lumbrel_core::coffer_life::create_owned_coffer(store, **secrets, data_folder, *checked);
  if (!made) return std::unexpected(AppError(std::move(made.error())));
  const OwnedCoffer coffer = made->coffer;

  // Each path is checked again while its entry is built, so one that changed since the gate can
  // still fail here.
  if (auto linked = add_send_entries(paths, store, coffer, data_folder); !linked) {
    lumbrel_core::coffer_life::DriveHook hook = [&desktop](const OwnedCoffer& row) {
      return desktop.remove_coffer_drive(row);
    };
    auto removed = lumbrel_core::coffer_life::remove_owned_coffer(store, **secrets, data_folder, coffer.coffer_id, hook);
    // A failed removal is only logged; the caller still gets the linking error, which is why the
    // coffer was not made.
    if (!removed) log_warn_send("a coffer that could not be made stays being removed", AppError(removed.error()));
    return std::unexpected(std::move(linked.error()));
  }
  return coffer;
}

std::expected<void, AppError> link_paths_step(const platform::shell::AppHandle& app, const OwnedCoffer& coffer,
                                              const std::vector<std::string>& paths, StateStore& store,
                                              const fs::path& data_folder) {
  auto entries = gather_coffer_entries(store, coffer.coffer_id);
  if (!entries) return std::unexpected(std::move(entries.error()));
  auto rules = gather_send_context(app, store, data_folder);
  if (!rules) return std::unexpected(std::move(rules.error()));
  // gather_send_context lists nothing, so without this line a path the coffer already holds would
  // not count as listed.
  rules->listed = entries->paths;
  if (auto judged = check_paths_or_refuse(paths, std::move(*rules), entries->names, entries->top); !judged) {
    return std::unexpected(std::move(judged.error()));
  }
  // add_send_entries is not used here because it would mark a single folder as the top entry.
  auto made = make_entries(paths, store, coffer, data_folder);
  if (!made) return std::unexpected(std::move(made.error()));
  return store_entries(store, coffer, *made);
}

}  // namespace lumbrel_app::send
