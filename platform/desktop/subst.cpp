/*
 * Lists, adds and removes drive letters kept as symbolic links in one folder. `subst` tells the
 * form from the arguments, and the links themselves hold the state, so a new mapping shows in the
 * next listing.
 */
#include "platform/desktop/subst.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "platform/desktop/drives.hpp"

namespace platform::desktop {

namespace fs = std::filesystem;

namespace {

// The message goes to the ordinary output, and the error text stays empty.
ToolOutcome fail(std::string text) { return ToolOutcome{1, std::move(text) + "\r\n", {}}; }

// "X:" with X a letter: the letter, upper-cased.
std::optional<char> drive_of(const std::string& arg) {
  if (arg.size() != 2 || arg[1] != ':' || !std::isalpha(static_cast<unsigned char>(arg[0]))) return std::nullopt;
  return static_cast<char>(std::toupper(static_cast<unsigned char>(arg[0])));
}

ToolOutcome list(const fs::path& drives) {
  std::vector<std::pair<char, std::string>> mapped;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(drives, ec)) {
    const auto name = e.path().filename().string();
    // Skips what is not a link named by one capital letter, such as a plain folder "X" or a link
    // "x".
    if (name.size() != 1 || !std::isupper(static_cast<unsigned char>(name[0])) || !e.is_symlink(ec)) continue;
    auto target = fs::read_symlink(e.path(), ec);
    if (ec) continue;
    mapped.emplace_back(name[0], target.string());
  }
  std::ranges::sort(mapped);
  std::string out;
  for (const auto& [letter, target] : mapped) out += std::string(1, letter) + ":\\: => " + target + "\r\n";
  return ToolOutcome{0, out, {}};
}

}  // namespace

ToolOutcome subst(const fs::path& drives, const std::vector<std::string>& args) {
  if (args.empty()) return list(drives);
  auto letter = args.size() == 2 ? drive_of(args[0]) : std::nullopt;
  if (!letter) return fail("Incorrect number of parameters - " + (args.empty() ? std::string() : args[0]));
  const auto link = drive_root(drives, *letter);
  std::error_code ec;
  if (args[1] == "/D" || args[1] == "/d") {
    // Looks at the link itself, so a drive whose folder is gone can still be removed, while a real
    // folder of that name is refused.
    if (!fs::is_symlink(link, ec)) return fail("Invalid parameter - " + args[0]);
    if (!fs::remove(link, ec) || ec) return fail("Access denied - " + args[0]);
    return ToolOutcome{0, {}, {}};
  }
  const fs::path folder = args[1];
  // Checked before anything is created, so a bad path leaves the drives folder as it was.
  if (!fs::is_directory(folder, ec)) return fail("Path not found - " + folder.string());
  fs::create_directories(drives, ec);
  ::chmod(drives.c_str(), 0700);
  // Taken also by a link that leads nowhere.
  if (fs::symlink_status(link, ec).type() != fs::file_type::not_found) return fail("Drive already SUBSTed");
  fs::create_directory_symlink(folder, link, ec);
  if (ec) return fail("Drive already SUBSTed");
  return ToolOutcome{0, {}, {}};
}

}  // namespace platform::desktop
