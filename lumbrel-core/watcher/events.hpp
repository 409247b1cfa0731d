// What publishing tells the application about one shared coffer
// (`SharingEvent`, through its `SharingEventSink`), and the adapter that
// turns a pass's own events into them while keeping the watcher's
// `current_manifest` up to date.
//
// The sink is called synchronously on the watcher's task, one event at a
// time; so is the adapter.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "lumbrel-core/share/error/share_error.hpp"
#include "lumbrel-core/share/pass/pass.hpp"

namespace lumbrel_core::watcher {

using share::error::ShareError;
using share::pass::PassEvent;
using share::pass::PassOutcome;
using share::version::SharedManifest;

// The paths that differ between two versions, each list sorted.
struct ManifestChanges {
  std::vector<std::string> added;
  std::vector<std::string> changed;  // size, time or content
  std::vector<std::string> removed;
  friend bool operator==(const ManifestChanges&, const ManifestChanges&) = default;
};

// `before` may be none (nothing seen yet): everything in `after` is added.
ManifestChanges manifest_changes(const SharedManifest& before, const SharedManifest& after);

struct SharingEvent {
  struct Settling {};
  struct Progress {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
  };
  // A new version: a partial one from the pass (no outcome), or the final one.
  struct Published {
    ManifestChanges changes;
    SharedManifest manifest;
    std::optional<PassOutcome> outcome;
  };
  // The pass found nothing new to publish; what it left out, as in its outcome.
  struct Unchanged {
    std::vector<manifest::LeftOutEntry> unshareable;
  };
  struct Failed {
    ShareError error;
  };
  struct DriveMissing {};
  struct NotWatched {};
  struct GivingWay {
    bool giving_way = false;
  };
  struct WalkReport {
    std::vector<std::string> missing;
    std::vector<std::string> shadowed;
  };
  std::variant<Settling, Progress, Published, Unchanged, Failed, DriveMissing, NotWatched, GivingWay, WalkReport>
      kind;
};

using SharingEventSink = std::function<void(SharingEvent)>;

// The pass's event callback the watcher hands to each pass.
class PassEventAdapter {
 public:
  PassEventAdapter(SharingEventSink sink, SharedManifest& current_manifest)
      : sink_(std::move(sink)), current_(current_manifest) {}

  void operator()(const PassEvent& event);

 private:
  SharingEventSink sink_;
  SharedManifest& current_;
};

// The adapter as the pass's callback; `current_manifest` must outlive it.
share::pass::PassEventSink watcher_event_adapter(SharingEventSink sink, SharedManifest& current_manifest);

}  // namespace lumbrel_core::watcher
