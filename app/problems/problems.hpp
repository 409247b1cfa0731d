// The problems the window shows: at most one per owned coffer and one for
// the application as a whole. `set_problem` is the one way in; it tells the
// page through "problems-changed" when what is shown changed.
//
// Thread-safe: one plain lock, held only for the map operation; the event is
// sent after it is released.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "lumbrel-core/base/coffer_id.hpp"
#include "platform/shell/shell.hpp"

namespace lumbrel_app::problems {

using lumbrel_core::base::CofferId;
using Json = platform::shell::Json;

struct Failed {
  std::string message;
  friend bool operator==(const Failed&, const Failed&) = default;
};
struct Ejected {
  friend bool operator==(const Ejected&, const Ejected&) = default;
};
struct SeenSlowly {
  friend bool operator==(const SeenSlowly&, const SeenSlowly&) = default;
};
// Given to `set_problem`: the key has no problem any more. Never stored.
struct Cleared {
  friend bool operator==(const Cleared&, const Cleared&) = default;
};
using Problem = std::variant<Failed, Ejected, SeenSlowly, Cleared>;

// None: the application as a whole; a coffer id: that owned coffer.
using ProblemKey = std::optional<CofferId>;

class Problems {
 public:
  // Stores or clears; answers whether what is shown changed.
  bool put(const ProblemKey& key, const Problem& problem);
  std::optional<Problem> get(const ProblemKey& key) const;

 private:
  struct KeyHash {
    std::size_t operator()(const ProblemKey& k) const { return k ? std::hash<CofferId>{}(*k) : 0x9e3779b9u; }
  };
  mutable std::mutex mutex_;
  std::unordered_map<ProblemKey, Problem, KeyHash> map_;
};

// Logs a failure, stores or clears the problem in the app's `Problems` and
// emits "problems-changed" when that changed what is shown.
void set_problem(const platform::shell::AppHandle& app, const ProblemKey& key, const Problem& problem);
std::optional<Problem> problem_for(const Problems& problems, const ProblemKey& key);

// {"kind": "failed", "message": ...} / {"kind": "ejected"} / ...
Json ser_problem(const Problem& problem);
// The JSON of an optional problem: null when there is none.
Json ser_problem(const std::optional<Problem>& problem);
void ser_field_problem(Json& object, const std::optional<Problem>& problem);
void ser_field_receiving(Json& object, const std::vector<std::string>& names);

}  // namespace lumbrel_app::problems
