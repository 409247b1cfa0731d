// Keeping the computer awake while something is sent or received. Each busy
// task keeps a slot; `keep_awake` makes the slot hold a sleep inhibitor
// exactly while its caller is busy. A refusal is logged and never stops a
// transfer; the next busy call tries again.
//
// Threading: the slot belongs to one task; the request runs on the pool for
// blocking work.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

namespace lumbrel_app::inhibit {

// A held request to stay awake; dropping it releases the request.
class Held {
 public:
  virtual ~Held() = default;
};

// Makes a request (blocking); its failure's text.
using Requester = std::function<std::expected<std::unique_ptr<Held>, std::string>()>;

// The system's own: a logind "sleep" inhibitor.
Requester system_requester();

struct KeepAwakeSlot {
  std::unique_ptr<Held> held;
  // What `follow_busy` last asked for; nothing before its first call.
  std::optional<bool> asked;
};

asio::awaitable<void> keep_awake(KeepAwakeSlot& slot, bool busy, const Requester& request = system_requester());

// `keep_awake` for a task that hears its busy state again and again: it acts only when the state
// differs from the one it last asked for. A refused request is so tried again when the next busy
// spell begins, not at every progress step of this one (each try is a call to the system bus and
// a warning in the log).
asio::awaitable<void> follow_busy(KeepAwakeSlot& slot, bool busy, const Requester& request = system_requester());

}  // namespace lumbrel_app::inhibit
