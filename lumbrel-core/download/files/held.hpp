// A receiving folder held for one round: opened once, right after its
// received mark was found to name the coffer, so that every file of the
// round lands in the folder that was checked, whatever is done to its path
// meanwhile (renamed, removed, swapped for a link to another folder).
//
// While a folder is held, `open_folder` on its path gives the held
// descriptor, and every landing function given that path resolves names
// beneath it; once the path names another folder or none, `open_folder`
// answers not-found and the round ends as its folder not being there. A
// later writer (a large file written straight into its partial copy) takes
// `fd()` and works relative to it with `openat`, `renameat` and `unlinkat`,
// no link followed.
//
// Holding and releasing are thread-safe; the held descriptor is shared by
// every thread of the round. Blocking file-system work: call on the
// blocking pool.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>

#include "lumbrel-core/base/coffer_id.hpp"
#include "lumbrel-core/errors/download_error.hpp"
#include "platform/error/io_error.hpp"
#include "platform/fs/file.hpp"

namespace lumbrel_core::download::files {

using errors::DownloadError;

// What the program holds of a folder: its descriptor and identity.
struct FolderHold {
  std::filesystem::path path;
  platform::fs::File dir;  // O_PATH | O_DIRECTORY
  dev_t device = 0;
  ino_t inode = 0;
};

class HeldFolder {
 public:
  // Opens `folder` (a link at its own path is followed once, now: the user
  // chose that path) and, with a coffer id, reads its received mark through
  // the descriptor. `Io` {folder, not found} when it cannot be opened as a
  // folder or its mark does not name `coffer`.
  static std::expected<HeldFolder, DownloadError> hold(const std::filesystem::path& folder,
                                                       std::optional<CofferId> coffer);

  HeldFolder(HeldFolder&&) noexcept = default;
  HeldFolder& operator=(HeldFolder&& other) noexcept;
  ~HeldFolder() { release(); }

  const std::filesystem::path& path() const { return hold_->path; }
  int fd() const { return hold_->dir.fd(); }

  // Whether the path still names the held folder (looked at now).
  bool still_there() const;

 private:
  explicit HeldFolder(std::shared_ptr<const FolderHold> hold) : hold_(std::move(hold)) {}
  void release() noexcept;
  std::shared_ptr<const FolderHold> hold_;
};

// The newest hold of `folder`, if any.
std::shared_ptr<const FolderHold> held_folder_of(const std::filesystem::path& folder);

// Whether `path`, looked at now (links followed), is the held folder.
bool names_held_folder(const FolderHold& hold, const std::filesystem::path& path);

// `Io` {folder, not found}, as a folder that is not there is given.
DownloadError folder_not_there(const std::filesystem::path& folder);

}  // namespace lumbrel_core::download::files
