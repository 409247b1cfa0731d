// A stand-in for the desktop side's drive hook: records the coffers it is
// called for and fails with a set message when asked to.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumbrel-core/coffer_life/coffer_life.hpp"

namespace lumbrel_core::coffer_life::testing {

class FakeDriveHook {
 public:
  // Every call fails with `message` until `succeed`.
  void fail_with(std::string message) { state_->failure = std::move(message); }
  void succeed() { state_->failure.reset(); }
  const std::vector<CofferId>& calls() const { return state_->calls; }

  DriveHook hook() const {
    return [state = state_](const OwnedCoffer& row) -> std::expected<void, std::string> {
      state->calls.push_back(row.coffer_id);
      if (state->failure) return std::unexpected(*state->failure);
      return {};
    };
  }

 private:
  struct State {
    std::vector<CofferId> calls;
    std::optional<std::string> failure;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace lumbrel_core::coffer_life::testing
