/*
 * Retries half-done removals, link changes and forgets, and keeps the application's problem in
 * step with what is still unfinished. A pass runs the blocking retries on the pool, gets one
 * sentence for each change that could not be finished, and either shows them or takes the earlier
 * problem down. The text shown last is remembered in AppState under its own mutex, which lets a
 * later pass tell its own problem from one set by something else.
 */
#include "app/startup/waiting.hpp"

#include <algorithm>

#include "app/keys/keys.hpp"
#include "app/problems/problems.hpp"
#include "app/words/words.hpp"
#include "lumbrel-core/coffer_life/coffer_life.hpp"
#include "platform/log/log.hpp"

namespace lumbrel_app::startup {

namespace {

constexpr std::string_view log_target = "lumbrel_app::sharing";

// `what` brings its own trailing space, and the escaped bytes are curly quotes in UTF-8: "Removing
// ", x and an error reading busy give: Removing “x” is not finished: busy.
std::string sentence(std::string_view what, const std::string& name, const state::AppError& error) {
  return std::string(what) + "\xe2\x80\x9c" + name + "\xe2\x80\x9d is not finished: " + words::error_to_words(error);
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

}  // namespace

// A change that fails adds a sentence and the rest go on; a step that fails as a whole returns its
// error at once, and the sentences gathered so far are dropped with it.
std::expected<std::vector<std::string>, state::AppError> finish_interrupted_changes(state::AppState& app,
                                                                                    state::Receivers& receivers) {
  namespace life = lumbrel_core::coffer_life;
  auto secrets = keys::open_device_secrets(*app.store);
  if (!secrets) return std::unexpected(secrets.error());
  std::vector<std::string> out;
  auto desktop = app.seams.desktop;
  // Held over both the retry and the listing after it, so that a removal under way in this program
  // is not reported as held by another one.
  std::unique_lock no_removal_here(app.removing_here);
  life::DriveHook hook = [desktop](const lumbrel_core::store::OwnedCoffer& row) { return desktop->remove_coffer_drive(row); };
  auto removals = life::resume_coffer_removals(*app.store, **secrets, app.data_dir, hook);
  if (!removals) return std::unexpected(state::AppError(removals.error()));
  for (const auto& [name, err] : *removals) out.push_back(sentence("Removing ", name, state::AppError(err)));
  // A removal skipped because another program holds the coffer's share lock
  // is not finished either: it is told on every pass until it is done.
  if (auto still = app.store->list_removing_owned_coffers(); still) {
    for (const auto& row : *still) {
      // A removal that failed with an error already has its sentence, so the row is passed over
      // here and not told twice.
      bool told = std::any_of(removals->begin(), removals->end(), [&](const auto& f) { return f.first == row.name; });
      if (told) continue;
      lumbrel_core::errors::LockError in_use(lumbrel_core::errors::LockError::CofferInUse{row.name});
      out.push_back(sentence("Removing ", row.name, state::AppError(in_use)));
    }
  }
  // Links and forgets do not need this mutex; letting it go here keeps removals from waiting for
  // them.
  no_removal_here.unlock();
  auto links = life::finish_old_links(*app.store, **secrets, app.data_dir);
  if (!links) return std::unexpected(state::AppError(links.error()));
  for (const auto& [name, err] : *links) out.push_back(sentence("Changing the sharing link of ", name, state::AppError(err)));
  auto forgets = receivers.forget_received_coffers(*app.store, **secrets, app.data_dir);
  if (!forgets) return std::unexpected(forgets.error());
  for (const auto& [name, err] : *forgets) out.push_back(sentence("Forgetting ", name, err));
  return out;
}

void show_unfinished(const platform::shell::AppHandle& app, const std::vector<std::string>& sentences) {
  if (sentences.empty()) return;
  auto& st = app.state<state::AppState>();
  std::string text = joined(sentences);
  {
    // The lock covers only the remembered text and is released before the problem is set.
    std::lock_guard lk(st.waiting_problem_m);
    st.waiting_problem = text;
  }
  problems::set_problem(app, std::nullopt, problems::Failed{text});
}

asio::awaitable<void> finish_waiting_work(platform::shell::AppHandle app) {
  auto& st = app.state<state::AppState>();
  if (st.keys_move_held.load()) co_return;
  auto work = [app] {
    return finish_interrupted_changes(app.state<state::AppState>(), app.state<state::Receivers>());
  };
  auto outcome = co_await state::blocking(std::move(work));
  // The outer result says whether the closure ran to its end, and its failure is only logged; the
  // inner one is the work's own error, which the user sees.
  if (!outcome) {
    LOG_WARN(log_target, "finishing what waited did not finish", {{"error", outcome.error().full_text()}});
    co_return;
  }
  if (!*outcome) {
    problems::set_problem(app, std::nullopt, problems::Failed{words::error_to_words(outcome->error())});
    co_return;
  }
  if (!(*outcome)->empty()) {
    show_unfinished(app, **outcome);
    co_return;
  }
  // Nothing is left unfinished: the problem that said so goes, unless
  // something else has been shown since.
  std::optional<std::string> set_by_us;
  {
    std::lock_guard lk(st.waiting_problem_m);
    // Taking the text out while reading it means one clean pass clears the problem and the
    // following ones stop at the check below.
    set_by_us = std::exchange(st.waiting_problem, std::nullopt);
  }
  if (!set_by_us) co_return;
  auto shown = problems::problem_for(app.state<problems::Problems>(), std::nullopt);
  if (shown && *shown == problems::Problem(problems::Failed{*set_by_us})) {
    problems::set_problem(app, std::nullopt, problems::Cleared{});
  }
}

}  // namespace lumbrel_app::startup
