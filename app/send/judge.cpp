/*
 * Decides for paths the user picked whether they can go into a coffer: fine, refused with a
 * reason, or to be asked about first. judge_paths_step gathers the protected places and the
 * coffer's linked entries, adds the paths chosen earlier, and hands them to check_chosen_path,
 * which gives one verdict per new path. The lists of paths and names grow as paths pass, so later
 * paths are judged against earlier ones and the order matters. check_paths_or_refuse runs the same
 * judgement and turns the first refusal into an error.
 */
#include "app/send/judge.hpp"

#include <sys/stat.h>

#include "lumbrel-core/checks/entry_error.hpp"
#include "lumbrel-core/checks/folder_checks.hpp"
#include "lumbrel-core/manifest/catalogue/walk.hpp"
#include "lumbrel-core/readers/readers.hpp"
#include "platform/fs/normal_path.hpp"
#include "platform/unicode/text.hpp"
#include "platform/unicode/utf8.hpp"

namespace lumbrel_app::send {

namespace fs = std::filesystem;
namespace checks = lumbrel_core::share::send_checks;
using platform::shell::Json;

namespace {

Json text_or_null(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

// stat follows symbolic links, so a link to a folder counts as a folder. A path on which stat
// fails gives false.
bool is_folder_following_links(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

SendVerdict send_verdict_row(const std::string& path, const std::string& name, std::string kind,
                             std::optional<std::string> why, std::optional<std::string> ask,
                             std::optional<std::string> question) {
  // is_dir is read from disk for the path as given, not for its normal form.
  return SendVerdict{path, name, is_folder_following_links(path), std::move(kind), std::move(why), std::move(ask),
                     std::move(question)};
}

// False for "/" and for an empty path, which have no name that could clash with another entry's.
bool has_last_component(const fs::path& path) { return path.has_relative_path(); }

// A path that is not UTF-8 text cannot be linked (this device's records keep
// paths as text): the page is told so before sending, in the words the walk
// gives an entry it leaves out, its bytes escaped so the user can find it.
// `name` becomes the escaped name.
std::optional<std::string> not_text_why(const fs::path& path, std::string& name) {
  if (platform::unicode::is_valid_utf8(path.native())) return std::nullopt;
  namespace catalogue = lumbrel_core::manifest;
  const std::string& last = path.filename().native();
  const bool own = !platform::unicode::is_valid_utf8(last);
  if (own) name = catalogue::shown_name(last);
  std::string why = "\u201c";
  why += own ? name : catalogue::shown_name(path.native());
  why += "\u201d cannot be sent: ";
  if (own) {
    why += catalogue::not_utf8_cause;
    why += ". Rename it first.";
  } else {
    why += "the name of a folder above it is not valid UTF-8 text. Rename that folder first.";
  }
  return why;
}

}  // namespace

Json verdict_json(const SendVerdict& v) {
  Json j = Json::object();
  j["path"] = v.path;
  j["name"] = v.name;
  j["is_dir"] = v.is_dir;
  j["kind"] = v.kind;
  j["why"] = text_or_null(v.why);
  j["ask"] = text_or_null(v.ask);
  j["question"] = text_or_null(v.question);
  return j;
}

std::string whole_disk_question(bool whole_disk, const std::string& name) {
  const std::string quoted = "\u201c" + name + "\u201d";
  return whole_disk ? "Send the whole disk " + quoted + "?" : "Send all of " + quoted + "?";
}

std::expected<SendRules, AppError> gather_send_context(const platform::shell::AppHandle& app, StateStore& store,
                                                       const fs::path& data_folder) {
  const auto resolver = app.path();
  auto home = resolver.home_folder();
  // The protected roots are built from the home folder, so this fails without one; a missing
  // documents or music folder is just left out below.
  if (!home) return std::unexpected(AppError::msg("unknown path"));
  using platform::desktop::UserDir;
  std::vector<fs::path> main_folders;
  for (UserDir which :
       {UserDir::documents, UserDir::desktop, UserDir::pictures, UserDir::download, UserDir::music, UserDir::videos}) {
    if (auto folder = resolver.user_dir(which)) main_folders.push_back(std::move(*folder));
  }
  auto own = lumbrel_core::readers::protected_places(store, data_folder, std::nullopt);
  if (!own) return std::unexpected(AppError(std::move(own.error())));
  return checks::protected_roots(*home, std::move(main_folders), std::move(*own));
}

std::expected<CofferEntries, AppError> gather_coffer_entries(StateStore& store, const std::optional<CofferId>& coffer) {
  CofferEntries out;
  if (!coffer) return out;
  auto entries = store.list_linked_entries(*coffer);
  if (!entries) return std::unexpected(AppError(std::move(entries.error())));
  for (const LinkedEntry& e : *entries) {
    out.names.emplace_back(e.name, e.path);
    out.paths.push_back(e.path);
    if (e.at_top && !out.top) out.top = e;
  }
  return out;
}

// rules.listed and names must already hold what the coffer has and what was chosen before; both
// are extended here. Refusals are tested first and questions last, so a path that clashes is
// refused rather than asked about. Example: with nothing listed and both folders otherwise
// sendable, "/a/Photos" is fine and joins the names, then "/b/photos" is refused as a taken name,
// with "/a/Photos" as the path that holds it.
std::vector<SendVerdict> check_chosen_path(const std::vector<std::string>& paths, SendRules& rules, ChosenNames& names,
                                           const std::optional<LinkedEntry>& top) {
  std::vector<SendVerdict> verdicts;
  verdicts.reserve(paths.size());
  for (const std::string& text : paths) {
    // Named and listed in the form it is judged in; the verdict keeps the
    // text as given.
    const fs::path path = platform::fs::normal_path(text).value_or(fs::path(text));
    std::string name = checks::path_display_name(path);
    // Each use is followed by continue, so a refused path joins neither list and cannot block a
    // later one.
    const auto refuse = [&](std::string why) {
      verdicts.push_back(send_verdict_row(text, name, "refuse", std::move(why), std::nullopt, std::nullopt));
    };
    if (auto why = not_text_why(path, name)) {
      refuse(std::move(*why));
      continue;
    }

    const checks::SendableCheck sendable = checks::check_folder_sendable(path, rules);
    if (const auto* r = std::get_if<checks::SendableCheck::Refuse>(&sendable.verdict)) {
      refuse(r->sentence);
      continue;
    }
    if (top) {
      if (auto linked = lumbrel_core::checks::check_linked_entry(*top, name); !linked) {
        refuse(linked.error().message());
        continue;
      }
    }
    if (has_last_component(path)) {
      // Names are compared in lower case, so two that differ just in case count as the same.
      const std::string lower = platform::unicode::to_lower(name);
      const auto clash = std::find_if(names.begin(), names.end(), [&](const auto& listed) {
        return platform::unicode::to_lower(listed.first) == lower;
      });
      if (clash != names.end()) {
        refuse(lumbrel_core::checks::EntryError(lumbrel_core::checks::EntryError::NameTaken{path, name, clash->second})
                   .message());
        continue;
      }
    }
    if (const auto* main = std::get_if<checks::SendableCheck::AskMain>(&sendable.verdict)) {
      verdicts.push_back(
          send_verdict_row(text, name, "ask", std::nullopt, "main", whole_disk_question(false, main->name)));
    } else if (const auto* disk = std::get_if<checks::SendableCheck::AskDisk>(&sendable.verdict)) {
      verdicts.push_back(
          send_verdict_row(text, name, "ask", std::nullopt, "disk", whole_disk_question(true, disk->name)));
    } else {
      verdicts.push_back(send_verdict_row(text, name, "fine", std::nullopt, std::nullopt, std::nullopt));
    }
    // Paths awaiting an answer are listed too, as if the user had agreed, and later paths in the
    // same call are judged on that footing.
    rules.listed.push_back(path);
    if (has_last_component(path)) names.emplace_back(name, path);
  }
  return verdicts;
}

// rules and names are taken by value, so the caller's copies do not grow. An "ask" verdict passes
// here: just a refusal becomes an error.
std::expected<void, AppError> check_paths_or_refuse(const std::vector<std::string>& paths, SendRules rules,
                                                    ChosenNames names, const std::optional<LinkedEntry>& top) {
  for (const SendVerdict& v : check_chosen_path(paths, rules, names, top)) {
    if (v.kind == "refuse") return std::unexpected(AppError::msg(v.why.value_or("")));
  }
  return {};
}

std::expected<std::vector<SendVerdict>, AppError> judge_paths_step(const platform::shell::AppHandle& app,
                                                                   const std::vector<std::string>& paths,
                                                                   const std::vector<std::string>& chosen,
                                                                   const std::optional<CofferId>& coffer,
                                                                   const fs::path& data_folder, StateStore& store) {
  auto rules = gather_send_context(app, store, data_folder);
  if (!rules) return std::unexpected(std::move(rules.error()));
  auto entries = gather_coffer_entries(store, coffer);
  if (!entries) return std::unexpected(std::move(entries.error()));
  // Replaces the listed paths with the coffer's own; the earlier choices follow, unjudged, in the
  // same normal form that check_chosen_path uses.
  rules->listed = entries->paths;
  ChosenNames names = entries->names;
  for (const std::string& c : chosen) {
    const fs::path p = platform::fs::normal_path(c).value_or(fs::path(c));
    rules->listed.push_back(p);
    if (has_last_component(p)) names.emplace_back(checks::path_display_name(p), p);
  }
  return check_chosen_path(paths, *rules, names, entries->top);
}

}  // namespace lumbrel_app::send
