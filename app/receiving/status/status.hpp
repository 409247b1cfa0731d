// What the window is shown of each received coffer and waiting link: its
// status, the files of its current round saved under other names, and the
// manifest its receiver last read. The three maps sit behind plain locks,
// each held for one lookup, copy or replacement and never across an await;
// `Receivers` holds them (app/state/seams.hpp).
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lumbrel-core/base/coffer_id.hpp"
#include "lumbrel-core/download/saved_lines/saved_lines.hpp"
#include "lumbrel-core/manifest/types/manifest_types.hpp"

namespace lumbrel_app::receiving::status {

using lumbrel_core::base::CofferId;

// One coffer's status; a coffer without an entry reads as the default value.
struct ReceivedStatus {
  std::string state;  // one of the state words, empty when none was set
  std::optional<std::string> message;
  std::optional<std::uint64_t> since_ms;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  bool local_network_declined = false;
  friend bool operator==(const ReceivedStatus&, const ReceivedStatus&) = default;
};

// The one saved-line type of the download.
using SavedAsLine = lumbrel_core::download::saved_lines::SavedLine;

inline constexpr std::size_t saved_as_limit = 200;

// At most 200 lines, escaped; `more` those left out, `files` all their files.
struct SavedAsNote {
  std::vector<SavedAsLine> lines;
  std::uint64_t more = 0;
  std::uint64_t files = 0;
  friend bool operator==(const SavedAsNote&, const SavedAsNote&) = default;
};

// How a stop sentence ends.
enum class StopAdvice { TryAgain, LookAgain, ForgetAndAddAgain, TriesByItself };

// A value behind a plain mutex, reached only inside `with`.
template <class T>
class Locked {
 public:
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(m_);
    return std::forward<F>(f)(value_);
  }
  template <class F>
  decltype(auto) with(F&& f) const {
    std::lock_guard lock(m_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable std::mutex m_;
  T value_{};
};

using Statuses = std::unordered_map<CofferId, ReceivedStatus>;
using SavedAsLists = std::unordered_map<CofferId, std::vector<SavedAsLine>>;
using Manifests = std::unordered_map<CofferId, std::shared_ptr<const lumbrel_core::manifest::Manifest>>;

// The three maps that the received list, the contents view and the
// receivers' writers share.
struct ReceivedMaps {
  Locked<Statuses> statuses;
  Locked<SavedAsLists> saved_as_lists;
  Locked<Manifests> manifests;

  // A copy of the coffer's status, the default value when it has none.
  ReceivedStatus status_snapshot(const CofferId& id) const {
    return statuses.with([&](const Statuses& m) {
      auto it = m.find(id);
      return it == m.end() ? ReceivedStatus{} : it->second;
    });
  }
  // The manifest its receiver last read, when there is one.
  std::shared_ptr<const lumbrel_core::manifest::Manifest> manifest_of(const CofferId& id) const {
    return manifests.with([&](const Manifests& m) {
      auto it = m.find(id);
      return it == m.end() ? nullptr : it->second;
    });
  }
  // Replaces all of the coffer's status.
  void set_status(const CofferId& id, ReceivedStatus status) {
    statuses.with([&](Statuses& m) { m[id] = std::move(status); });
  }
  // Drops everything kept for the coffer, one map after the other.
  void drop(const CofferId& id) {
    statuses.with([&](Statuses& m) { m.erase(id); });
    saved_as_lists.with([&](SavedAsLists& m) { m.erase(id); });
    manifests.with([&](Manifests& m) { m.erase(id); });
  }
};

}  // namespace lumbrel_app::receiving::status
