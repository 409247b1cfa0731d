/*
 * Works out where a fetched manifest would land and what saving it would write. The folder is
 * settled first, then examined on disk, and that decides whether recorded files are handed to the
 * planner. The finished plan then drives the byte count and the rows. An absent folder is a normal
 * case, with every entry counted and no rows; other failures to examine it end the listing.
 */
#include "lumbrel-core/link_listing/link_listing.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "lumbrel-core/download/paths/paths.hpp"
#include "lumbrel-core/download/saved_names/saved_names.hpp"
#include "lumbrel-core/names/names.hpp"
#include "lumbrel-core/shared_ops/shared_ops.hpp"

namespace lumbrel_core::link_listing {

namespace {

namespace fs = std::filesystem;
using Kind = download::folder::EntryPlan::Kind;
using platform::error::IoError;

// Anything at the name, a dangling link included, takes it.
bool something_at(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Tests against max - b, which cannot wrap, instead of adding first: for a = max - 5 and b = 10,
  // a exceeds max - 10, so the result is max.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

DownloadError io_error(const fs::path& path, int err) {
  return DownloadError(DownloadError::Io{path, IoError::from_errno(err)});
}

}  // namespace

fs::path choose_receiving_folder(const fs::path& parent, std::string_view coffer_name) {
  std::string name = names::normalize_name(coffer_name);
  // Both separators go before the name is joined to the parent, so "a/b" becomes the single
  // component "a_b" and not a folder within a folder.
  std::replace(name.begin(), name.end(), '\\', '_');
  std::replace(name.begin(), name.end(), '/', '_');
  // Also catches an empty name, and "." and "..", which would point at the parent itself or above
  // it.
  if (name.find_first_not_of(". ") == std::string::npos) {
    name = "Coffer";
  } else {
    name = download::saved_names::make_name_savable(name, true).to_string();
  }
  if (!something_at(parent / name)) return parent / name;
  const std::size_t dot = name.rfind('.');
  // A dot in first place starts a hidden name, not an extension: "trip.old" becomes "trip
  // (2).old", but ".old" becomes ".old (2)".
  const bool has_extension = dot != std::string::npos && dot != 0;
  const std::string stem = has_extension ? name.substr(0, dot) : name;
  const std::string extension = has_extension ? name.substr(dot) : std::string();
  // Starts at 2 because the plain name counts as the first. The name is not reserved, so something
  // else may take it after this returns.
  for (std::uint64_t n = 2;; ++n) {
    fs::path candidate = parent / (stem + " (" + std::to_string(n) + ")" + extension);
    if (!something_at(candidate)) return candidate;
  }
}

std::vector<ListingRow> split_listing_paths(const download::folder::FolderPlan& plan,
                                            const std::vector<manifest::ManifestEntry>& entries) {
  // Plan and manifest entries are paired by index; the shorter list sets the bound so neither is
  // read past its end.
  const std::size_t n = std::min(plan.entries.size(), entries.size());
  std::vector<ListingRow> rows;
  rows.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    ListingRow row;
    row.size = entries[i].size;
    row.kind = plan.entries[i].kind;
    std::string_view rest = entries[i].path;
    // Each round takes the text before the next slash and drops it with the slash: "trip/b.jpg"
    // yields "trip" and leaves "b.jpg", which is added after the loop. A path without a slash
    // gives one part.
    for (std::size_t cut; (cut = rest.find('/')) != std::string_view::npos; rest.remove_prefix(cut + 1)) {
      row.parts.emplace_back(rest.substr(0, cut));
    }
    row.parts.emplace_back(rest);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::expected<LinkListing, DownloadError> list_link_for_folder(store::StateStore& store, const CofferId& coffer_id,
                                                               const ListingFolder& where, manifest::Manifest manifest,
                                                               std::shared_ptr<const blob::BlobCipher> cipher) {
  LinkListing listing;
  listing.folder = where.given && !where.choose_new ? *where.given : choose_receiving_folder(where.parent, manifest.name);

  std::vector<store::DownloadedFile> recorded;
  struct stat st {};
  // lstat sees the link itself, where the stat below would follow it and accept a link to a
  // folder. If lstat fails, stat reports the reason.
  if (::lstat(listing.folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return std::unexpected(io_error(listing.folder, ENOTDIR));
  }
  if (::stat(listing.folder.c_str(), &st) != 0) {
    // Only "no such entry" means a folder still to be made; a denied access, for example, is
    // returned as an error.
    if (errno != ENOENT) return std::unexpected(io_error(listing.folder, errno));
  } else if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(io_error(listing.folder, ENOTDIR));
  } else {
    listing.folder_exists = true;
    auto joined = store.get_joined_coffer(coffer_id);
    if (!joined) return std::unexpected(DownloadError(std::move(joined.error())));
    // Both paths are canonicalized so that two spellings of one folder match. Without a match the
    // recorded list stays empty, and records made for another folder do not influence the plan.
    if (*joined && download::paths::canonicalize_allowing_missing((*joined)->output_dir) ==
                       download::paths::canonicalize_allowing_missing(listing.folder)) {
      auto rows = store.list_downloaded_files(coffer_id);
      if (!rows) return std::unexpected(DownloadError(std::move(rows.error())));
      recorded = std::move(*rows);
    }
  }

  // The manifest is lent here and moved into the listing only at the end, because the sums, rows
  // and totals below still read it.
  auto plan = download::folder::plan_version_for_folder(listing.folder, manifest, recorded, {}, std::move(cipher));
  if (!plan) return std::unexpected(std::move(plan.error()));
  listing.plan = std::move(*plan);

  if (!listing.folder_exists) {
    for (const auto& e : manifest.entries) listing.bytes_to_write = saturating_add(listing.bytes_to_write, e.size);
  } else {
    const std::size_t n = std::min(listing.plan.entries.size(), manifest.entries.size());
    for (std::size_t i = 0; i < n; ++i) {
      const Kind kind = listing.plan.entries[i].kind;
      // Entries of other kinds add nothing: with a Fetch of 1000 bytes, a Replace of 5000 and a
      // third kind of 200, the sum is 6000.
      if (kind == Kind::Fetch || kind == Kind::Replace) {
        listing.bytes_to_write = saturating_add(listing.bytes_to_write, manifest.entries[i].size);
      }
    }
    listing.named_files = listing.plan.renamings;
    listing.rows = split_listing_paths(listing.plan, manifest.entries);
  }
  // Must come before the move on the next line, which leaves the local manifest without dependable
  // content.
  listing.folder_totals = shared_ops::folder_size_totals(manifest);
  listing.manifest = std::move(manifest);
  return listing;
}

}  // namespace lumbrel_core::link_listing
