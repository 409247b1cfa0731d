// Serving a coffer's latest version again at the start of its serving: the
// version an earlier run published, straight from its latest manifest file,
// or else a first publishing pass; then the coffer's link. It also starts
// the files keeper.
//
// Threading: runs in the serving start's task; its reads run on the pool for
// blocking work.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "app/serving/mod/serve.hpp"
#include "app/serving/mod/tasks.hpp"
#include "lumbrel-core/share/version/version.hpp"

namespace lumbrel_app::serving {

struct ServingStart {
  std::optional<std::string> link;  // none while no version is known
  lumbrel_core::share::version::SharedManifest manifest;
  bool served_again = false;
};

// What the serving start hands over.
struct LatestInputs {
  AppHandle app;
  // The first pass's context; its disk registry is replaced by one of its own.
  lumbrel_core::share::pass::SharingContext context;
  lumbrel_core::share::files_keeper::KeeperServing keeper;
  LinkMaker link_maker;
  std::function<void()> rescan;
  int pass_attempts = 5;
};

// `keeper_task` receives the files keeper's task.
asio::awaitable<std::expected<ServingStart, AppError>> serve_latest_again(
    LatestInputs inputs, platform::runtime::JoinHandle<void>& keeper_task);

}  // namespace lumbrel_app::serving
