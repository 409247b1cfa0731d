// ChangeWatch: the operating system's change notification (inotify) over a
// set of watched paths, each a folder watched with every folder under it,
// or a single file.
//
// Every notification but reading (access, open, closing a file that was
// only read) reaches `on_change`, as do a queue overflow and a watch the
// kernel dropped (its file or folder was deleted or replaced, e.g. by a
// rename over it). A dropped path is watched again by the next `sync`. New
// folders under a watched folder are watched as they appear. `on_change`
// is told nothing about which path changed; `on_changes` is told which
// folders changed, or that it cannot tell.
//
// Thread-safe: `sync` and `watched` may be called from any thread; the
// notifications are read on the watch's own thread, which also calls
// `on_change` (without any lock of the watch held). Dropping the watch
// stops that thread before it returns.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/error/io_error.hpp"

namespace platform::fs {

class ChangeWatch {
 public:
  using OnChange = std::function<void()>;
  // What one read of notifications changed. `everything` when it cannot be
  // told by folder: a queue overflow, a folder moved or its access changed,
  // a watched path dropped, or a folder below a watched one that could not
  // be watched (then every later read says so too).
  struct Changes {
    // Entries in them were made, changed or removed; a watched file itself
    // when it was written or its access changed.
    std::vector<std::filesystem::path> folders;
    std::vector<std::filesystem::path> trees;    // folders made: what they hold is unknown
    bool everything = false;
  };
  using OnChanges = std::function<void(const Changes&)>;
  // True for a folder that must not be watched, nor anything under it.
  using SkipFolder = std::function<bool(const std::filesystem::path&)>;

  struct Failure {
    std::filesystem::path path;
    std::string reason;
    // "cannot watch <path> for changes: <reason>"
    std::string message() const;
  };

  // Fails when the notification facility cannot be started.
  static std::expected<std::unique_ptr<ChangeWatch>, platform::error::IoError> start(OnChange on_change,
                                                                                     SkipFolder skip = {});
  static std::expected<std::unique_ptr<ChangeWatch>, platform::error::IoError> start_naming(OnChanges on_changes,
                                                                                            SkipFolder skip = {});
  ~ChangeWatch();
  ChangeWatch(const ChangeWatch&) = delete;
  ChangeWatch& operator=(const ChangeWatch&) = delete;

  // Stops watching every watched path not in `paths` (quietly), watches each
  // listed path not watched yet or dropped since, and answers those that
  // could not be watched; they are tried again at the next call.
  std::vector<Failure> sync(const std::vector<std::filesystem::path>& paths);
  // The paths watched now (not those the kernel dropped since), in order.
  std::vector<std::filesystem::path> watched() const;
  // How many folders and files the kernel watches for us now.
  std::size_t watch_count() const;

  struct State;

 private:
  explicit ChangeWatch(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace platform::fs
