/*
 * Holds the current problem for each key in a map behind a lock, and turns problems into JSON. A
 * caller reports through set_problem, which logs a failure, hands it to Problems::put and emits an
 * event only when put answers true. The serialisers work from their arguments alone and take no
 * lock.
 */
#include "app/problems/problems.hpp"

#include "platform/log/log.hpp"

namespace lumbrel_app::problems {

namespace {
constexpr std::string_view log_target = "lumbrel_app::problems";
}

bool Problems::put(const ProblemKey& key, const Problem& problem) {
  std::lock_guard lk(mutex_);
  // erase gives 0 for a key that held nothing, so clearing twice answers true, then false.
  if (std::holds_alternative<Cleared>(problem)) return map_.erase(key) > 0;
  auto it = map_.find(key);
  if (it == map_.end()) {
    map_.emplace(key, problem);
    return true;
  }
  // Compared before the assignment, since afterwards both sides would be equal. Failed compares
  // its message, so a new text counts as a change.
  bool changed = !(it->second == problem);
  it->second = problem;
  return changed;
}

std::optional<Problem> Problems::get(const ProblemKey& key) const {
  std::lock_guard lk(mutex_);
  auto it = map_.find(key);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

void set_problem(const platform::shell::AppHandle& app, const ProblemKey& key, const Problem& problem) {
  // Logged before put decides, so a repeated failure is logged again though not announced.
  if (const auto* f = std::get_if<Failed>(&problem)) {
    LOG_WARN(log_target, "a problem shown in the window", {{"message", f->message}});
  }
  if (app.state<Problems>().put(key, problem)) app.emit("problems-changed", nullptr);
}

std::optional<Problem> problem_for(const Problems& problems, const ProblemKey& key) { return problems.get(key); }

Json ser_problem(const Problem& problem) {
  return std::visit(
      [](const auto& p) -> Json {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, Failed>) {
          return Json{{"kind", "failed"}, {"message", p.message}};
        } else if constexpr (std::is_same_v<T, Ejected>) {
          return Json{{"kind", "ejected"}};
        } else if constexpr (std::is_same_v<T, SeenSlowly>) {
          return Json{{"kind", "seen_slowly"}};
        } else {
          // Cleared lands here, as would any alternative added to Problem without its own branch.
          return Json{{"kind", "cleared"}};
        }
      },
      problem);
}

Json ser_problem(const std::optional<Problem>& problem) { return problem ? ser_problem(*problem) : Json(nullptr); }

void ser_field_problem(Json& object, const std::optional<Problem>& problem) { object["problem"] = ser_problem(problem); }

void ser_field_receiving(Json& object, const std::vector<std::string>& names) {
  object["receiving"] = Json(names);
}

}  // namespace lumbrel_app::problems
