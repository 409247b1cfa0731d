#include "lumbrel-core/share/send_checks/send_checks.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "lumbrel-core/checks/folder_checks.hpp"
#include "lumbrel-core/download/paths/paths.hpp"
#include "lumbrel-core/manifest/catalogue/walk.hpp"
#include "platform/error/error.hpp"
#include "platform/fs/normal_path.hpp"
#include "platform/unicode/utf8.hpp"

namespace lumbrel_core::share::send_checks {

namespace {

namespace fs = std::filesystem;
using download::paths::canonicalize_allowing_missing;

std::string in_quotes(const std::string& name) { return "\u201c" + name + "\u201d"; }

std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const fs::path& c : p) {
    if (!c.empty()) out.push_back(c);
  }
  return out;
}

bool starts_with(const std::vector<fs::path>& whole, const std::vector<fs::path>& prefix) {
  return whole.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), whole.begin());
}

// A holds B: B starts with all of A's components and is longer.
bool holds(const std::vector<fs::path>& a, const std::vector<fs::path>& b) {
  return b.size() > a.size() && starts_with(b, a);
}

bool is_hidden_name(const fs::path& p) {
  const std::string name = p.filename().native();
  return name.size() > 1 && name[0] == '.' && name != "..";
}

std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

fs::path without_trailing_separators(const fs::path& p) {
  std::string s = p.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

SendableCheck refuse(std::string sentence) { return {SendableCheck::Refuse{std::move(sentence)}}; }

fs::path xdg(const EnvLookup& env, const std::string& var, const fs::path& fallback) {
  if (auto v = env(var); v && fs::path(*v).is_absolute()) return *v;
  return fallback;
}

}  // namespace

EnvLookup process_environment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

FolderCheckContext protected_roots(const fs::path& home, std::vector<fs::path> main_folders,
                                   std::vector<ProtectedPlace> own_folders, const EnvLookup& env) {
  FolderCheckContext c;
  c.home = home;
  c.private_settings = {xdg(env, "XDG_CONFIG_HOME", home / ".config"), xdg(env, "XDG_DATA_HOME", home / ".local/share"),
                        xdg(env, "XDG_STATE_HOME", home / ".local/state"), xdg(env, "XDG_CACHE_HOME", home / ".cache")};
  for (const char* root : {"/boot", "/dev", "/etc", "/opt", "/proc", "/run", "/sys", "/usr", "/var"}) {
    c.system_roots.emplace_back(root);
  }
  c.main_folders = std::move(main_folders);
  c.own_folders = std::move(own_folders);
  return c;
}

std::string path_display_name(const fs::path& path) {
  const fs::path trimmed = without_trailing_separators(path);
  const fs::path name = trimmed.filename();
  if (name.empty() || name == "/") return platform::error::display_path(trimmed);
  return platform::error::display_path(name);
}

bool is_root_folder(const fs::path& path) {
  struct stat here {}, above {};
  if (::stat(path.c_str(), &here) != 0) return false;
  const fs::path parent = fs::path(path) / "..";
  if (::stat(parent.c_str(), &above) != 0) return false;
  // "/" is its own parent; a mount point's parent lies on another device.
  return here.st_dev != above.st_dev || here.st_ino == above.st_ino;
}

std::optional<std::string> hidden_folder_above(const fs::path& path, bool inside_home, std::size_t depth) {
  fs::path at = without_trailing_separators(path);
  for (std::size_t looked = 0; !inside_home || looked < depth; ++looked) {
    const fs::path parent = at.parent_path();
    if (parent == at || at.empty()) break;  // "/" is never looked at
    struct stat st {};
    if (::lstat(at.c_str(), &st) == 0 && is_hidden_name(at)) return path_display_name(at);
    at = parent;
  }
  return std::nullopt;
}

std::optional<std::string> check_not_protected_folder(const fs::path& canonical, const FolderCheckContext& context) {
  const auto mine = components(canonical);
  for (const fs::path& extra : context.extra_protected) {
    const auto theirs = components(canonicalize_allowing_missing(extra));
    if (starts_with(mine, theirs)) return path_display_name(extra);
  }
  for (const fs::path& root : context.system_roots) {
    const auto theirs = components(canonicalize_allowing_missing(root));
    if (starts_with(mine, theirs) || holds(mine, theirs)) return path_display_name(root);
  }
  for (const fs::path& c : mine) {
    const std::string lower = ascii_lower(c.native());
    if (lower == "system volume information" || lower == "$recycle.bin") return platform::error::display_path(c);
  }
  return std::nullopt;
}

SendableCheck check_folder_sendable(const fs::path& given, const FolderCheckContext& context) {
  // 1 to 3: the path as chosen, in its normal form: "link/" would be judged
  // (and walked) as what the link points to.
  auto normal = platform::fs::normal_path(given.native());
  const std::string name = in_quotes(path_display_name(normal ? *normal : given));
  if (!normal) {
    if (normal.error() == platform::fs::PathFlaw::Nul) return refuse(std::string(nul_in_path_sentence));
    return refuse(name + " is not a full path.");
  }
  const fs::path& chosen = *normal;
  if (!chosen.is_absolute()) return refuse(name + " is not a full path.");
  struct stat st {};
  if (::lstat(chosen.c_str(), &st) != 0) return refuse(name + " is not there any more.");
  if (S_ISLNK(st.st_mode)) return refuse(name + " is a shortcut. Choose what it points to instead.");
  // A FIFO, socket or device would be opened and read as a file.
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
    return refuse(name + " is neither a file nor a folder and cannot be sent.");
  }

  // 4: home.
  const fs::path c = canonicalize_allowing_missing(chosen);
  const fs::path h = canonicalize_allowing_missing(context.home);
  const auto cc = components(c), hc = components(h);
  if (cc == hc || holds(cc, hc)) return refuse("Your whole home folder cannot be sent. Choose folders inside it.");

  // 5: the program's own folders.
  if (auto overlap = checks::find_path_overlap(c, context.own_folders)) {
    if (overlap->relation == errors::PathRelation::Contains) {
      return refuse(name + " holds Lumbrel's own folder and cannot be sent.");
    }
    return refuse(in_quotes(path_display_name(overlap->place.path)) + " is Lumbrel's own folder and cannot be sent.");
  }

  // 6: private settings.
  const std::string settings = " holds private settings and cannot be sent.";
  const bool inside_home = holds(hc, cc);
  if (inside_home && is_hidden_name(cc[hc.size()])) return refuse(in_quotes(cc[hc.size()].native()) + settings);
  for (const fs::path& folder : context.private_settings) {
    const auto fc = components(canonicalize_allowing_missing(folder));
    if (starts_with(cc, fc)) return refuse(in_quotes(path_display_name(folder)) + settings);
  }
  if (auto hidden = hidden_folder_above(c, inside_home, inside_home ? cc.size() - hc.size() : 0)) {
    return refuse(in_quotes(*hidden) + settings);
  }

  // 7: the system's folders.
  if (auto system = check_not_protected_folder(c, context)) {
    return refuse(in_quotes(*system) + " is part of the system and cannot be sent.");
  }

  // 8: what is listed already.
  for (const fs::path& listed : context.listed) {
    const auto ec = components(canonicalize_allowing_missing(listed));
    const std::string other = in_quotes(path_display_name(listed));
    if (cc == ec) return refuse(name + " is in the list already.");
    if (holds(cc, ec)) {
      return refuse(name + " holds " + other + ", which is in the list already. Take " + other + " out first.");
    }
    if (holds(ec, cc)) return refuse(name + " is inside " + other + ", so it comes along already.");
  }

  // 9 to 11.
  for (const fs::path& main : context.main_folders) {
    if (components(canonicalize_allowing_missing(main)) == cc) {
      return {SendableCheck::AskMain{path_display_name(chosen)}};
    }
  }
  if (S_ISDIR(st.st_mode) && is_root_folder(chosen)) return {SendableCheck::AskDisk{path_display_name(chosen)}};
  return {SendableCheck::Fine{}};
}

Totals walk_folder_totals(const fs::path& path, std::uint64_t step, const std::function<void(const Totals&)>& progress) {
  Totals totals;
  const auto count = [&](const struct stat& st) {
    ++totals.files;
    totals.bytes += static_cast<std::uint64_t>(st.st_size);
    if (step != 0 && totals.files % step == 0) progress(totals);
  };
  // Counted as a pass would walk it: "link/" is the link, not what it points to.
  const auto normal = platform::fs::normal_path(path.native());
  if (!normal) return totals;
  struct stat st {};
  if (::lstat(normal->c_str(), &st) != 0) return totals;
  if (!S_ISDIR(st.st_mode)) {
    if (!S_ISLNK(st.st_mode)) count(st);
    return totals;
  }
  // Depth first; each folder's names are read whole before going into any
  // of them, so one folder is open at a time.
  std::vector<fs::path> folders{*normal};
  while (!folders.empty()) {
    const fs::path folder = std::move(folders.back());
    folders.pop_back();
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) continue;
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(dir)) {
      const std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end(), std::greater<>());  // popped back to front: in name order
    std::vector<fs::path> below;
    for (const std::string& n : names) {
      if (platform::unicode::is_valid_utf8(n) && manifest::is_system_name(n)) continue;
      const fs::path entry = folder / n;
      struct stat es {};
      if (::lstat(entry.c_str(), &es) != 0 || S_ISLNK(es.st_mode)) continue;
      if (S_ISDIR(es.st_mode)) {
        below.push_back(entry);
      } else {
        count(es);
      }
    }
    folders.insert(folders.end(), below.begin(), below.end());
  }
  return totals;
}

}  // namespace lumbrel_core::share::send_checks
