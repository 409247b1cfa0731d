// For the serving tests: a keep-awake requester that counts the requests
// it granted and the ones held now.
#pragma once

#include <atomic>
#include <memory>

#include "app/inhibit/inhibit.hpp"

namespace lumbrel_app::serving::testing {

struct CountingAwake {
  std::shared_ptr<std::atomic<int>> held = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> granted = std::make_shared<std::atomic<int>>(0);

  inhibit::Requester requester() const {
    return [held = held, granted = granted]() -> std::expected<std::unique_ptr<inhibit::Held>, std::string> {
      struct Held final : inhibit::Held {
        std::shared_ptr<std::atomic<int>> n;
        explicit Held(std::shared_ptr<std::atomic<int>> c) : n(std::move(c)) { ++*n; }
        ~Held() override { --*n; }
      };
      ++*granted;
      return std::make_unique<Held>(held);
    };
  }
};

}  // namespace lumbrel_app::serving::testing
