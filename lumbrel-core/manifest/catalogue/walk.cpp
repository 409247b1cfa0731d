#include "lumbrel-core/manifest/catalogue/walk.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>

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

std::string unshareable_cause(const platform::error::IoError& error) {
  const std::optional<int> code = error.raw_os_error();
  if (code == EACCES || code == EPERM) return "Lumbrel may not read it";
  if (code == ENAMETOOLONG) return std::string(too_long_cause);
  if (code == EIO) return "the disk could not read it";
  std::string text = error.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return "it could not be read: " + text;
}

std::string shown_name(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > text.size() || !platform::unicode::is_valid_utf8(text.substr(i, len))) {
      out += "\\x{";
      out += hex[c >> 4];
      out += hex[c & 0xF];
      out += '}';
      ++i;
      continue;
    }
    // The character's code point, for the controls and direction marks.
    char32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
      out += buf;
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::optional<std::string_view> name_unshareable(std::string_view name, std::size_t path_len) {
  if (!platform::unicode::is_valid_utf8(name)) return not_utf8_cause;
  if (path_len >= PATH_MAX) return too_long_cause;
  return std::nullopt;
}

namespace {

struct FolderWalk {
  const WalkVisitor& visit;
  std::span<const FolderIdentity> left_out;
  const UnshareableSink& unshareable;
  const FolderSeen* folder_seen = nullptr;  // set: one level only

  // A failure below the walked folder: told and left out when there is a
  // sink, else the end of the walk.
  std::expected<void, ManifestError> below(const fs::path& p, const std::error_code& ec) const {
    if (!unshareable) return std::unexpected(io_error(p, ec));
    unshareable(Unshareable{p, unshareable_cause(platform::error::IoError::from_errno(ec.value()))});
    return {};
  }

  std::expected<void, ManifestError> listing(const fs::path& dir, fs::directory_iterator it) const {
    std::error_code ec;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      const fs::directory_entry& e = *it;
      const std::string& whole = e.path().native();
      const std::string_view name = std::string_view(whole).substr(whole.rfind('/') + 1);
      const bool utf8 = platform::unicode::is_valid_utf8(name);
      if (utf8 && is_system_name(name)) continue;
      if (unshareable) {
        if (auto cause = name_unshareable(name, whole.size())) {
          unshareable(Unshareable{e.path(), std::string(*cause)});
          continue;
        }
      }
      const fs::file_type type = own_type(e, ec);
      if (ec) {
        if (auto ok = below(e.path(), ec); !ok) return ok;
        ec.clear();
        continue;
      }
      if (type == fs::file_type::directory) {
        if (!left_out.empty()) {
          const auto id = folder_identity(e.path());
          if (id && std::find(left_out.begin(), left_out.end(), *id) != left_out.end()) continue;
        }
        if (folder_seen != nullptr) {
          (*folder_seen)(e.path());
          continue;
        }
        fs::directory_iterator inner(e.path(), ec);
        if (ec) {
          if (auto ok = below(e.path(), ec); !ok) return ok;
          ec.clear();
          continue;
        }
        if (auto ok = listing(e.path(), std::move(inner)); !ok) return ok;
        continue;
      }
      if (type != fs::file_type::regular) {
        LOG_DEBUG(log_target, "skipping non-regular file", {{"path", e.path().string()}});
        continue;
      }
      if (auto ok = visit(e.path()); !ok) return ok;
    }
    // A listing that broke off part-way: what came is walked, the folder told.
    if (ec) return below(dir, ec);
    return {};
  }
};

// `walk` from `folder`, which must be a folder that can be listed.
std::expected<void, ManifestError> walk_from(const FolderWalk& walk, const fs::path& folder) {
  std::error_code ec;
  const auto st = fs::status(folder, ec);
  if (ec) return std::unexpected(io_error(folder, ec));
  if (!fs::is_directory(st)) return std::unexpected(ManifestError::NotADirectory{folder});
  fs::directory_iterator top(folder, ec);
  if (ec) return std::unexpected(io_error(folder, ec));
  return walk.listing(folder, std::move(top));
}

}  // namespace

std::expected<void, ManifestError> walk_folder(const fs::path& folder, const WalkVisitor& visit,
                                               std::span<const FolderIdentity> left_out,
                                               const UnshareableSink& unshareable) {
  return walk_from(FolderWalk{visit, left_out, unshareable}, folder);
}

std::expected<void, ManifestError> list_folder(const fs::path& folder, const WalkVisitor& visit,
                                               const FolderSeen& folder_seen,
                                               std::span<const FolderIdentity> left_out,
                                               const UnshareableSink& unshareable) {
  return walk_from(FolderWalk{visit, left_out, unshareable, &folder_seen}, folder);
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
