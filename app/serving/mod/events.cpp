#include "app/serving/mod/events.hpp"

#include "app/problems/problems.hpp"
#include "app/receiving/words/coffer_id_text.hpp"
#include "app/state/app_state.hpp"
#include "app/words/words.hpp"
#include "platform/log/log.hpp"

namespace lumbrel_app::serving {

using Event = lumbrel_core::watcher::SharingEvent;
using platform::shell::Json;

namespace {

// The most entries a problem names one by one.
constexpr std::size_t named_at_most = 5;

// What a whole pass left out, as the coffer's problem; cleared when nothing.
problems::Problem left_out_problem(const std::vector<lumbrel_core::manifest::LeftOutEntry>& left_out) {
  if (left_out.empty()) return problems::Cleared{};
  std::string words = "Left out, the rest is shared: ";
  for (std::size_t i = 0; i < left_out.size() && i < named_at_most; ++i) {
    if (i != 0) words += "; ";
    words += "\"" + left_out[i].shown + "\" (" + left_out[i].cause + ")";
  }
  if (left_out.size() > named_at_most) words += "; and " + std::to_string(left_out.size() - named_at_most) + " more";
  words += ".";
  return problems::Failed{std::move(words)};
}

// A failure that found a disk full: the shared files are only read, so it
// is a write of Lumbrel's own (outboards, records), and the folder to free
// space for is Lumbrel's data folder, not the file being read.
std::optional<std::string> own_disk_full_words(const AppHandle& app, const platform::error::Error& error) {
  for (const platform::error::Error* cur = &error; cur != nullptr; cur = cur->source()) {
    const auto* io = dynamic_cast<const platform::error::IoError*>(cur);
    if (io == nullptr || io->kind() != platform::error::IoErrorKind::StorageFull) continue;
    const auto* st = app.try_state<state::AppState>();
    std::string words = "There is no space left on the disk of Lumbrel's own folder";
    if (st != nullptr) words += " \u201c" + platform::error::display_path(st->data_dir) + "\u201d";
    words += ". Free some space there.";
    LOG_WARN("lumbrel_app::serving", "said in the window in words", {{"error", error.message()}});
    return words;
  }
  return std::nullopt;
}

}  // namespace

void apply_sharing_event(const AppHandle& app, const CofferId& coffer_id, const Event& event) {
  const problems::ProblemKey key = coffer_id;
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, Event::Published>) {
          app.emit("coffer-changed", nullptr);
          // A partial version says nothing yet of what the pass leaves out.
          problems::set_problem(app, key,
                                e.outcome ? left_out_problem(e.outcome->unshareable) : problems::Problem(problems::Cleared{}));
        } else if constexpr (std::is_same_v<E, Event::Unchanged>) {
          app.emit("coffer-changed", nullptr);
          problems::set_problem(app, key, left_out_problem(e.unshareable));
        } else if constexpr (std::is_same_v<E, Event::Failed>) {
          // Prepared words for failures of our own records or the secret
          // store (logged there), for our own disk full, else the error's
          // own sentence.
          auto words = words::words_in_error_chain(error::AppError(e.error));
          if (!words) words = own_disk_full_words(app, e.error);
          problems::set_problem(app, key, problems::Failed{words ? *words : e.error.message()});
        } else if constexpr (std::is_same_v<E, Event::DriveMissing>) {
          problems::set_problem(app, key, problems::Ejected{});
        } else if constexpr (std::is_same_v<E, Event::NotWatched>) {
          problems::set_problem(app, key, problems::SeenSlowly{});
        } else if constexpr (std::is_same_v<E, Event::GivingWay>) {
          Json payload = Json::object();
          payload["coffer_id"] = receiving::coffer_id_to_hex(coffer_id);
          payload["giving_way"] = e.giving_way;
          app.emit("giving-way", payload);
        } else if constexpr (std::is_same_v<E, Event::WalkReport>) {
          app.emit("coffer-changed", nullptr);
        }
        // Settling and progress notices are not shown.
      },
      event.kind);
}

lumbrel_core::watcher::SharingEventSink sharing_event_sink(AppHandle app, CofferId coffer_id) {
  return [app = std::move(app), coffer_id](Event event) { apply_sharing_event(app, coffer_id, event); };
}

}  // namespace lumbrel_app::serving
