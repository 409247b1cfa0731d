/*
 * Makes one file's blob for a keeper job and answers with an outcome instead of touching the
 * database. The file's facts are taken by lstat, its content is hashed and the outboard written,
 * and the facts are taken again. Made is answered only when the hash is the job's and both sets of
 * facts are equal. The rows of a Made outcome start with the file that was read, followed by those
 * further paths of the job whose recorded facts still hold.
 */
#include "lumbrel-core/share/files_keeper/make.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "lumbrel-core/base/file_stamp.hpp"
#include "lumbrel-core/manifest/hashing/hashing.hpp"
#include "lumbrel-core/share/pass/steps.hpp"
#include "lumbrel-core/transport/served_version.hpp"

namespace lumbrel_core::share::files_keeper {

namespace {

using platform::error::IoError;
using platform::error::IoErrorKind;

struct FileFacts {
  base::FileStamp stamp;
  bool regular = false;
  friend bool operator==(const FileFacts&, const FileFacts&) = default;
};

// lstat describes a symlink itself and not its target, so a link put in a file's place shows up as
// not regular.
std::expected<FileFacts, IoError> read_facts(const std::filesystem::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return std::unexpected(IoError::last_os_error());
  return FileFacts{base::file_stamp_of(st), S_ISREG(st.st_mode)};
}

bool plaintext_changed(const manifest::ManifestError& e) {
  const auto* b = e.get_if<manifest::ManifestError::Blob>();
  return b != nullptr && b->source.get_if<blob::BlobFormatError::PlaintextChanged>() != nullptr;
}

// A failure to open or read the shared file for want of permission, or of
// its disk; not one of Lumbrel's own folder, nor a file gone or replaced
// (the folder's watch sees those).
bool unreadable(const IoError& e) { return e.kind() == IoErrorKind::PermissionDenied || e.raw_os_error() == EIO; }

// The path must be that of the shared file: a permission or disk error on another path, such as
// the outboard's, ends as Failed.
bool file_unreadable(const manifest::ManifestError& e, const std::filesystem::path& file) {
  const auto* io = e.get_if<manifest::ManifestError::Io>();
  return io != nullptr && io->path == file && unreadable(io->source);
}

}  // namespace

// Either part below zero gives 0, so (-1, 999999999) is 0, while (2, 1) is 2000000001.
std::uint64_t file_time_ns(std::int64_t secs, std::int64_t nsecs) {
  if (secs < 0 || nsecs < 0) return 0;
  return base::stamp_nanos(timespec{static_cast<time_t>(secs), static_cast<long>(nsecs)});
}

MakeOutcome make_file_blob(MakeInputs in) {
  const MakeJob& job = in.job;
  const std::filesystem::path file = transport::join_coffer_path(in.layout, job.paths.at(0));
  auto before = read_facts(file);
  if (!before) {
    if (unreadable(before.error())) return make_outcome::Unreadable{job.hash, before.error().message()};
    return make_outcome::Failed{job.hash, before.error().message()};
  }

  // Relaxed order is enough, as the flag guards no other data. A null flag means the make cannot
  // be stopped.
  const disk::StopCheck stop = [flag = in.stop_flag]() -> std::optional<IoError> {
    if (flag && flag->load(std::memory_order_relaxed)) return IoError(IoErrorKind::Other, "sharing stopped");
    return std::nullopt;
  };
  // The reads take turns on the file's disk, ahead of background work while
  // readers wait for it.
  std::optional<disk::TurnTable> table;
  // Stays null without a registry or when stat fails; the reads then go ahead without taking
  // turns.
  disk::TurnTableEntry* entry = nullptr;
  struct stat st {};
  if (in.disks && ::stat(file.c_str(), &st) == 0) {
    table.emplace(*in.disks, stop, in.recently_active ? disk::TurnClass::Foreground : disk::TurnClass::Background);
    entry = &disk::turn_table_enter(*table, disk::DiskId::Dev{static_cast<std::uint64_t>(st.st_dev)});
  }
  std::optional<std::expected<manifest::HashedFile, manifest::ManifestError>> hashed_now;
  {
    // Scoped so that the reads, which hold the table's entry, are gone before the table is
    // dropped.
    pass::DiskReads reads(entry, stop);
    hashed_now.emplace(
        manifest::hash_shared_file(job.paths[0], file, in.cipher, &reads, manifest::outboards_dir(in.cache_folder)));
  }
  if (table) disk::drop_turn_table(*table);
  auto& hashed = *hashed_now;
  if (!hashed) {
    if (plaintext_changed(hashed.error())) return make_outcome::Changed{job.hash};
    if (file_unreadable(hashed.error(), file)) return make_outcome::Unreadable{job.hash, hashed.error().message()};
    return make_outcome::Failed{job.hash, hashed.error().message()};
  }
  // A consistent read of other content than the job names; its outboard stays under the hash of
  // what was read.
  if (Hash(hashed->entry.hash) != job.hash) return make_outcome::Changed{job.hash};
  // A file rewritten to the same content while it was read still gets the
  // facts of what was read, or none.
  auto after = read_facts(file);
  if (!after || *after != *before) return make_outcome::Changed{job.hash};

  make_outcome::Made made{job.hash, job.entry, {}};
  const base::FileStamp& stamp = before->stamp;
  made.rows.push_back(store::OwnedFile{job.paths[0], stamp.size, stamp.mtime_ns, stamp.ctime_ns, job.hash.as_bytes(),
                                       hashed->plaintext_hash, stamp.inode});
  // Further paths hold the same content by the version's account and are not read again. A path is
  // skipped unless it has a recorded row with a ctime of 0 and its size and mtime are unchanged.
  // Its new row keeps ctime 0 and gains the plaintext hash just taken.
  for (std::size_t i = 1; i < job.paths.size(); ++i) {
    const EntryFacts& f = job.facts[i];
    if (!f.recorded || f.ctime_ns != 0) continue;
    auto other = read_facts(transport::join_coffer_path(in.layout, job.paths[i]));
    if (!other || !other->regular || other->stamp.size != f.size || other->stamp.mtime_ns != f.mtime_ns) continue;
    made.rows.push_back(store::OwnedFile{job.paths[i], f.size, f.mtime_ns, 0, job.hash.as_bytes(), hashed->plaintext_hash});
  }
  return made;
}

}  // namespace lumbrel_core::share::files_keeper
