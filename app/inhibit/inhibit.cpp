/*
 * Turns a task's busy state into a held or released sleep request. `follow_busy` drops repeated
 * states and passes changes to `keep_awake`, which runs the requester through `state::blocking`
 * and stores what it gets in the slot. Calls on one slot must not overlap, since the slot is read
 * before that await and written after it.
 */
#include "app/inhibit/inhibit.hpp"

#include "app/state/app_state.hpp"
#include "platform/desktop/keep_awake.hpp"
#include "platform/log/log.hpp"

namespace lumbrel_app::inhibit {

namespace {

constexpr std::string_view log_target = "lumbrel_app::inhibit";

class HeldInhibitor final : public Held {
 public:
  explicit HeldInhibitor(platform::desktop::SleepInhibitor i) : inhibitor_(std::move(i)) {}

 private:
  platform::desktop::SleepInhibitor inhibitor_;
};

}  // namespace

Requester system_requester() {
  return []() -> std::expected<std::unique_ptr<Held>, std::string> {
    auto got = platform::desktop::inhibit_sleep("Lumbrel", "Sending or receiving files");
    if (!got) return std::unexpected(got.error());
    return std::unique_ptr<Held>(std::make_unique<HeldInhibitor>(std::move(*got)));
  };
}

asio::awaitable<void> keep_awake(KeepAwakeSlot& slot, bool busy, const Requester& request) {
  if (!busy) {
    slot.held.reset();
    co_return;
  }
  if (slot.held) co_return;
  auto work = [request] { return request(); };
  auto got = co_await state::blocking(std::move(work));
  if (got && *got) {
    slot.held = std::move(**got);
    co_return;
  }
  // The inner error is the requester's own text; the outer one means the blocking run itself
  // failed.
  std::string reason = got ? got->error() : got.error().full_text();
  LOG_WARN(log_target, "cannot keep the computer awake",
           {{"error", "the system did not accept the request to stay awake"}, {"reason", reason}});
}

asio::awaitable<void> follow_busy(KeepAwakeSlot& slot, bool busy, const Requester& request) {
  if (slot.asked == busy) co_return;
  // Set before the await and kept after a refusal, so true, true, true makes one request.
  slot.asked = busy;
  co_await keep_awake(slot, busy, request);
}

}  // namespace lumbrel_app::inhibit
