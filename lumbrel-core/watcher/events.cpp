/*
 * Compares versions of a manifest and turns a pass's events into sharing events. Most events are
 * repacked and passed straight to the sink. A new version is first compared with the current
 * manifest, which it then replaces, so each published difference is relative to the version before
 * it.
 */
#include "lumbrel-core/watcher/events.hpp"

#include "platform/error/overloaded.hpp"

namespace lumbrel_core::watcher {

ManifestChanges manifest_changes(const SharedManifest& before, const SharedManifest& after) {
  // Stands in for a missing manifest, so the references below have an empty list to bind to.
  static const std::vector<manifest::ManifestEntry> none;
  const auto& a = before ? before->entries : none;
  const auto& b = after ? after->entries : none;
  ManifestChanges out;
  std::size_t i = 0, j = 0;
  // Both lists are sorted by path: one merge finds every difference.
  while (i < a.size() || j < b.size()) {
    if (j == b.size() || (i < a.size() && a[i].path < b[j].path)) {
      out.removed.push_back(a[i++].path);
    } else if (i == a.size() || b[j].path < a[i].path) {
      out.added.push_back(b[j++].path);
    } else {
      // Same path on both sides: an entry that differs in another field counts as changed, and
      // both indexes advance.
      if (a[i] != b[j]) out.changed.push_back(b[j].path);
      ++i, ++j;
    }
  }
  return out;
}

void PassEventAdapter::operator()(const PassEvent& event) {
  std::visit(platform::error::overloaded{
                 [&](const PassEvent::Progress& p) { sink_(SharingEvent{SharingEvent::Progress{p.done, p.total}}); },
                 [&](const PassEvent::NewVersion& v) {
                   // The comparison must come before the assignment below, or every difference
                   // would be empty.
                   ManifestChanges changes = manifest_changes(current_, v.manifest);
                   current_ = v.manifest;
                   sink_(SharingEvent{SharingEvent::Published{std::move(changes), v.manifest, std::nullopt}});
                 },
                 [&](const PassEvent::GivingWay& g) { sink_(SharingEvent{SharingEvent::GivingWay{g.giving_way}}); },
                 [&](const PassEvent::WalkReport& r) {
                   sink_(SharingEvent{SharingEvent::WalkReport{{r.missing.begin(), r.missing.end()},
                                                               {r.shadowed.begin(), r.shadowed.end()}}});
                 },
             },
             event.kind);
}

// The lambda is mutable because the adapter's call operator is not const. Copies of the callback
// still update the same `current_manifest`, which they hold by reference.
share::pass::PassEventSink watcher_event_adapter(SharingEventSink sink, SharedManifest& current_manifest) {
  return [adapter = PassEventAdapter(std::move(sink), current_manifest)](const PassEvent& e) mutable { adapter(e); };
}

}  // namespace lumbrel_core::watcher
