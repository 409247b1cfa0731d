/*
 * Finds the user's home, configuration and well-known folders from the environment, the password
 * database and the user-dirs.dirs file. `user_dir` needs both the home and the configuration
 * folder, then hands the file's text to `parse_user_dirs`; `download_folder` adds a fallback on
 * top. The lookup `env` is passed down from one function to the next, so one answer does not mix
 * two environments. A folder that cannot be found comes back as an empty optional.
 */
#include "platform/desktop/user_dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace platform::desktop {

namespace fs = std::filesystem;

std::optional<std::string> process_env(std::string_view name) {
  // `getenv` needs a terminated string, which a view does not promise; the result is copied
  // because a later change to the environment may overwrite it.
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<fs::path> home_folder(const EnvLookup& env) {
  // An empty or relative HOME is passed over in favour of the password database.
  if (auto home = env("HOME"); home && !home->empty() && fs::path(*home).is_absolute()) {
    return fs::path(*home);
  }
  // The strings of `pw` lie in this buffer, so the path is copied out before returning. If an
  // entry does not fit, the call fails and no folder is given.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && fs::path(found->pw_dir).is_absolute()) {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

std::optional<fs::path> config_folder(const EnvLookup& env) {
  if (auto v = env("XDG_CONFIG_HOME"); v && fs::path(*v).is_absolute()) return fs::path(*v);
  auto home = home_folder(env);
  if (!home) return std::nullopt;
  return *home / ".config";
}

namespace {

std::string_view key_of(UserDir which) {
  switch (which) {
    case UserDir::desktop: return "XDG_DESKTOP_DIR";
    case UserDir::documents: return "XDG_DOCUMENTS_DIR";
    case UserDir::download: return "XDG_DOWNLOAD_DIR";
    case UserDir::music: return "XDG_MUSIC_DIR";
    case UserDir::pictures: return "XDG_PICTURES_DIR";
    case UserDir::public_share: return "XDG_PUBLICSHARE_DIR";
    case UserDir::templates: return "XDG_TEMPLATES_DIR";
    case UserDir::videos: return "XDG_VIDEOS_DIR";
  }
  return "";
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<fs::path> parse_user_dirs(std::string_view text, std::string_view key, const fs::path& home) {
  std::optional<fs::path> found;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos || trim(line.substr(0, eq)) != key) continue;
    std::string_view value = trim(line.substr(eq + 1));
    // The file's own form: a double-quoted value, "$HOME/..." or absolute,
    // with backslash escapes.
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
    value = value.substr(1, value.size() - 2);
    std::string out;
    bool relative_to_home = false;
    if (value.starts_with("$HOME")) {
      relative_to_home = true;
      value.remove_prefix(5);
      // Only $HOME itself counts: "$HOMEX/a" is refused, while "$HOME" alone passes and means the
      // home folder.
      if (!value.empty() && value.front() != '/') continue;
    } else if (value.empty() || value.front() != '/') {
      continue;
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      out.push_back(value[i]);
    }
    // With home /home/u, "$HOME/Dl/" leaves /Dl/ in `out`, giving /home/u/Dl/ and, once the slash
    // is cut below, /home/u/Dl. Joining with the path operator would lose the home, since `out`
    // starts with a slash.
    fs::path p = relative_to_home ? fs::path(home.string() + out) : fs::path(out);
    // A later line of the same key wins, as the desktop reads the file.
    found = p;
  }
  if (!found) return std::nullopt;
  auto strip = [](std::string t) {
    while (t.size() > 1 && t.back() == '/') t.pop_back();
    return t;
  };
  std::string s = strip(found->lexically_normal().string());
  // An entry equal to the home folder counts as none; `download_folder` then answers with
  // Downloads under the home.
  if (s == strip(home.lexically_normal().string())) return std::nullopt;
  return fs::path(s);
}

std::optional<fs::path> user_dir(UserDir which, const EnvLookup& env) {
  auto home = home_folder(env);
  auto config = config_folder(env);
  if (!home || !config) return std::nullopt;
  std::ifstream in(*config / "user-dirs.dirs", std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return parse_user_dirs(text.str(), key_of(which), *home);
}

std::optional<fs::path> download_folder(const EnvLookup& env) {
  if (auto d = user_dir(UserDir::download, env)) return d;
  auto home = home_folder(env);
  if (!home) return std::nullopt;
  return *home / "Downloads";
}

}  // namespace platform::desktop
