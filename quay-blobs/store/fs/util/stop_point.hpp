// Named points in the store's work where a crash must leave the store whole:
// tests stop a child process at one of them and kill it there, or record the
// order in which they are passed. Without a hook (every normal run) passing
// a point costs one atomic load.
//
// Thread-safety: the hook is set once, before the store starts, and called
// from whichever thread passes the point.
#pragma once

namespace quay_blobs::store::fs::util {

enum class StopPoint {
  ImportBeforeRename,  // an import's temp files are written, not yet moved
  ImportAfterRename,   // moved to their owned places, the row not yet written
  DeleteCommitted,     // a delete's row removal is committed, its files not yet gone
  FolderSynced,        // a folder's entries were flushed to disk
  CompletionFilesFlushed,  // a received blob's files are flushed, its folder and row not yet
};

using StopPointHook = void (*)(StopPoint);
void set_stop_point_hook(StopPointHook hook);
void stop_point(StopPoint point);

}  // namespace quay_blobs::store::fs::util
