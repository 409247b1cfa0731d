#include "lumbrel-core/manifest/catalogue/walk.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "lumbrel-core/manifest/format/format.hpp"
#include "platform/log/log.hpp"
#include "platform/unicode/utf8.hpp"

namespace lumbrel_core::manifest {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view log_target = "lumbrel_core::manifest::build";

bool starts_with_ascii_ignoring_case(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

ManifestError io_error(const fs::path& p, const std::error_code& ec) {
  return ManifestError::Io{p, platform::error::IoError::from_errno(ec.value())};
}

// The entry's own type (a link is a link), from the listing where it tells
// it: most entries cost no system call.
fs::file_type own_type(const fs::directory_entry& e, std::error_code& ec) {
  if (e.is_symlink(ec)) return fs::file_type::symlink;
  if (ec) return fs::file_type::none;
  // Not a link: its type, cached or read.
  if (e.is_regular_file(ec)) return fs::file_type::regular;
  if (ec) return fs::file_type::none;
  if (e.is_directory(ec)) return fs::file_type::directory;
  if (ec) return fs::file_type::none;
  return fs::file_type::unknown;  // a FIFO, socket or device
}

}  // namespace

bool is_system_name(std::string_view name) {
  static constexpr std::array<std::string_view, 18> names = {
      ".apdisk",          ".Trashes",          ".DS_Store",
      "Thumbs.db",        ".fseventsd",        ".directory",
      "desktop.ini",      "$RECYCLE.BIN",      ".Spotlight-V100",
      ".TemporaryItems",  ".lumbrel-drive",    ".VolumeIcon.icns",
      ".lumbrel-partial", ".lumbrel-received", ".metadata_never_index",
      ".DocumentRevisions-V100", "System Volume Information", ".com.apple.timemachine.donotpresent"};
  for (std::string_view n : names) {
    if (name == n) return true;
  }
  return name.starts_with("._") || name.starts_with(".Trash-") || starts_with_ascii_ignoring_case(name, ".lumbrel-");
}

std::expected<std::string, ManifestError> coffer_path_of(const fs::path& folder, const fs::path& walked) {
  // A walked path is the folder's own text, a '/' and names: the rest is
  // the coffer path as it stands.
  const std::string& f = folder.native();
  const std::string& w = walked.native();
  if (!f.empty() && f.back() != '/' && w.size() > f.size() + 1 && w.starts_with(f) && w[f.size()] == '/') {
    std::string out = w.substr(f.size() + 1);
    if (out.find("//") == std::string::npos && !out.ends_with('/')) {
      if (!platform::unicode::is_valid_utf8(out)) return std::unexpected(ManifestError::NonUtf8Path{walked});
      if (auto ok = check_manifest_path(out); !ok) return std::unexpected(ok.error());
      return out;
    }
  }
  const fs::path rel = walked.lexically_relative(folder);
  std::string out;
  for (const fs::path& comp : rel) {
    const std::string text = comp.native();
    if (!platform::unicode::is_valid_utf8(text)) return std::unexpected(ManifestError::NonUtf8Path{walked});
    if (!out.empty()) out += '/';
    out += text;
  }
  if (auto ok = check_manifest_path(out); !ok) return std::unexpected(ok.error());
  return out;
}

std::optional<FolderIdentity> folder_identity(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return FolderIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::expected<void, ManifestError> walk_folder(const fs::path& folder, const WalkVisitor& visit,
                                               std::span<const FolderIdentity> left_out) {
  std::error_code ec;
  const auto st = fs::status(folder, ec);
  if (ec) return std::unexpected(io_error(folder, ec));
  if (!fs::is_directory(st)) return std::unexpected(ManifestError::NotADirectory{folder});

  fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec);
  if (ec) return std::unexpected(io_error(folder, ec));
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(io_error(folder, ec));
    const fs::directory_entry& e = *it;
    const std::string& whole = e.path().native();
    const std::string_view name = std::string_view(whole).substr(whole.rfind('/') + 1);
    if (platform::unicode::is_valid_utf8(name) && is_system_name(name)) {
      if (e.is_directory(ec) && !e.is_symlink(ec)) it.disable_recursion_pending();
      continue;
    }
    const fs::file_type type = own_type(e, ec);
    if (ec) return std::unexpected(io_error(e.path(), ec));
    if (type == fs::file_type::directory) {
      if (!left_out.empty()) {
        const auto id = folder_identity(e.path());
        if (id && std::find(left_out.begin(), left_out.end(), *id) != left_out.end()) it.disable_recursion_pending();
      }
      continue;
    }
    if (type != fs::file_type::regular) {
      LOG_DEBUG(log_target, "skipping non-regular file", {{"path", e.path().string()}});
      continue;
    }
    if (auto ok = visit(e.path()); !ok) return ok;
  }
  if (ec) return std::unexpected(io_error(folder, ec));
  return {};
}

std::expected<std::vector<fs::path>, ManifestError> collect_catalogue_walk(const fs::path& folder) {
  std::vector<fs::path> out;
  auto walked = walk_folder(folder, [&](const fs::path& p) -> std::expected<void, ManifestError> {
    out.push_back(p);
    return {};
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  return out;
}

}  // namespace lumbrel_core::manifest
