/*
 * Fills the command table with small commands that answer from the application's state, its
 * clipboard, its opener or fixed texts. Every handler settles its invocation exactly once, by
 * resolve or reject, which is why the early answers are followed by a return.
 */
#include "app/commands/app_commands.hpp"

#include <sys/stat.h>

#include <array>

#include "app/dialog/windows.hpp"
#include "app/problems/problems.hpp"
#include "lumbrel-core/ticket/ticket.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/args.hpp"
#include "platform/unicode/text.hpp"

namespace lumbrel_app::commands {

namespace {

using platform::shell::Json;

constexpr std::string_view local_network_target = "lumbrel_app::local_network";

// The order matters: the name is decoded to its index here, and the switch in open_about_link goes
// by that number, 2 being "licence" and 3 "libraries". A name added at the end would land in the
// default case and open a mail unless it gets a case of its own.
constexpr std::array<std::string_view, 5> about_links = {"website", "privacy", "licence", "libraries", "report"};

// A regular file (a link counts as what it names) in the resource folder.
std::optional<std::filesystem::path> resource_file(const platform::shell::AppHandle& app, std::string_view name) {
  auto folder = app.path().resource_folder();
  if (!folder) return std::nullopt;
  auto path = *folder / name;
  struct stat st {};
  // A missing file and a folder of that name both give none, which sends the caller to the web
  // address instead.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return path;
}

void open_about_link(Invocation& inv) {
  auto link = platform::shell::required_arg<std::size_t>(inv, "link", [](const Json& v) {
    return platform::shell::decode_name(v, about_links);
  });
  if (!link) {
    inv.reject(link.error());
    return;
  }
  const auto& app = inv.app();
  std::string address;
  platform::shell::Result opened;
  // Set once a local file was handed to the opener. If that fails, the error is reported and the
  // web address is not tried.
  bool done = false;
  switch (*link) {
    case 0: address = site_address; break;
    case 1: address = std::string(site_address) + "/privacy"; break;
    case 2:
    case 3: {
      auto file = resource_file(app, *link == 2 ? "LICENSE.txt" : "THIRD-PARTY-LICENSES.html");
      if (file) {
        opened = app.opener().open_path(*file);
        done = true;
      } else {
        address = *link == 2 ? std::string(licence_address) : std::string(site_address) + "/THIRD-PARTY-LICENSES";
      }
      break;
    }
    // Index 4, "report".
    default: address = "mailto:" + std::string(contact_address); break;
  }
  if (!done) opened = app.opener().open_url(address);
  if (opened) {
    inv.resolve(nullptr);
  } else {
    inv.reject("cannot open it: " + opened.error());
  }
}

// Answers null, never an error, when the clipboard cannot be read, holds no text or holds
// something that is not a ticket. Otherwise the answer is the text itself without the white space
// around it, not the parsed ticket.
void link_on_clipboard(Invocation& inv) {
  auto text = inv.app().clipboard().read_text();
  if (!text || !*text) {
    inv.resolve(nullptr);
    return;
  }
  std::string trimmed(platform::unicode::trim_white_space(**text));
  if (!lumbrel_core::ticket::parse_ticket(trimmed)) {
    inv.resolve(nullptr);
    return;
  }
  inv.resolve(Json(trimmed));
}

}  // namespace

void add_app_commands(CommandTable& table) {
  table.add(inline_command("app_problem", [](Invocation& inv) {
    auto& problems = inv.app().state<problems::Problems>();
    inv.resolve(problems::ser_problem(problems::problem_for(problems, std::nullopt)));
  }));
  table.add(inline_command("dismiss_app_problem", [](Invocation& inv) {
    problems::set_problem(inv.app(), std::nullopt, problems::Cleared{});
    inv.resolve(nullptr);
  }));
  table.add(inline_command("link_on_clipboard", link_on_clipboard));
  table.add(sync_command("about_view", [](Invocation& inv) {
    inv.resolve(Json{{"version", inv.app().config().version}, {"copyright", copyright_notice}});
  }));
  table.add(sync_command("minimize_main", [](Invocation& inv) {
    dialog::minimize_main_window(inv.app());
    inv.resolve(nullptr);
  }));
  table.add(sync_command("open_about_link", open_about_link));
  table.add(sync_command("open_local_network_settings", [](Invocation& inv) {
    // The settings page exists only where the system asks before local
    // network access; here the command always takes its failure path.
    LOG_WARN(local_network_target, "System Settings could not be opened",
             {{"error", "this system has no Local Network settings page"}});
    // The rejection carries directions for finding the page by hand, while the reason goes only to
    // the log.
    inv.reject(std::string(local_network_settings_failure));
  }));
}

}  // namespace lumbrel_app::commands
