/*
 * Gives an EntryError its texts and its cause, choosing by the alternative held in v_. message()
 * builds a sentence for the user, with advice where a rename or another choice helps, while
 * debug() names the alternative and its fields. Io and Store wrap other errors and pass their
 * texts through, and source() leads on to what lies beneath them. The helpers before them serve
 * the wording of name clashes.
 */
#include "lumbrel-core/checks/entry_error.hpp"

#include "lumbrel-core/errors/path_debug.hpp"
#include "platform/error/overloaded.hpp"

namespace lumbrel_core::checks {

using platform::error::debug_optional;
using platform::error::debug_path;
using platform::error::debug_str;
using platform::error::display_path;
using platform::error::overloaded;
using B = platform::error::DebugBuilder;

namespace {
// Curly quotation marks, which set names apart from the sentence around them.
constexpr const char* open_q = "\u201c";
constexpr const char* close_q = "\u201d";

std::string quoted(const std::string& text) { return open_q + text + close_q; }

// For /a/docs/x.txt this is "docs". It is empty for a path directly under the root or with no
// parent, and bytes that are not valid UTF-8 are replaced, so the result is for display only.
std::string holder_name(const std::filesystem::path& path) {
  return platform::error::lossy_utf8(path.parent_path().filename().native());
}

// " (from “a” and from “b”)" when both holding folders have names that differ.
std::string name_taken_from(const EntryError::NameTaken& v) {
  if (!v.other) return "";
  const std::string a = holder_name(*v.other);
  const std::string b = holder_name(v.path);
  // Folder names help only if they tell the two things apart: /a/docs/x and /b/docs/x would both
  // read "docs", so the addition is left out.
  if (a.empty() || b.empty() || a == b) return "";
  return " (from " + quoted(a) + " and from " + quoted(b) + ")";
}
}  // namespace

std::string EntryError::message() const {
  // There is no catch-all case, so a new alternative in the variant does not compile until it is
  // handled here and in debug().
  return std::visit(
      overloaded{
          [](const NotAbsolute& v) { return display_path(v.path) + " is not a full path"; },
          [](const SymbolicLink& v) {
            return display_path(v.path) + " is a shortcut (a symbolic link); share what it points to instead";
          },
          [](const NotFileOrFolder& v) { return display_path(v.path) + " is neither a file nor a folder"; },
          [](const BadName& v) {
            return display_path(v.path) +
                   "'s name cannot be shared (it is not valid Unicode, or not a name at all)";
          },
          [](const NameTaken& v) {
            // The folder note brings its own leading space and is empty when it has nothing to
            // add, so the sentence reads correctly either way.
            return "Two things are called " + quoted(v.name) + name_taken_from(v) +
                   ". Rename one first, then add it again.";
          },
          [](const InTop& v) {
            return quoted(v.name) + " is already in " + quoted(v.top) + ". Rename one first, then add it again.";
          },
          [](const TopNotFound& v) {
            return quoted(v.top) + " is not found, so Lumbrel cannot check the names in it.";
          },
          [](const Overlaps& v) {
            // The other side is already text and goes in as it stands, unlike the path, which is
            // converted for display.
            return display_path(v.path) + " " + std::string(errors::path_relation_words(v.relation)) + " " +
                   v.other + ", which a link may not touch";
          },
          [](const Io& v) { return errors::io_error_on(v.path, v.source); },
          [](const Store& v) { return v.error.message(); },
      },
      v_);
}

std::string EntryError::debug() const {
  return std::visit(
      overloaded{
          [](const NotAbsolute& v) { return B("NotAbsolute").field("path", debug_path(v.path)).finish(); },
          [](const SymbolicLink& v) { return B("SymbolicLink").field("path", debug_path(v.path)).finish(); },
          [](const NotFileOrFolder& v) {
            return B("NotFileOrFolder").field("path", debug_path(v.path)).finish();
          },
          [](const BadName& v) { return B("BadName").field("path", debug_path(v.path)).finish(); },
          [](const NameTaken& v) {
            // The optional path is converted to optional debug text first, so that an absent one
            // still appears as a field.
            return B("NameTaken")
                .field("path", debug_path(v.path))
                .field("name", debug_str(v.name))
                .field("other", debug_optional(v.other ? std::optional(debug_path(*v.other)) : std::nullopt))
                .finish();
          },
          [](const InTop& v) {
            return B("InTop").field("name", debug_str(v.name)).field("top", debug_str(v.top)).finish();
          },
          [](const TopNotFound& v) { return B("TopNotFound").item(debug_str(v.top)).finish(); },
          [](const Overlaps& v) {
            return B("Overlaps")
                .field("path", debug_path(v.path))
                .field("relation", errors::path_relation_name(v.relation))
                .field("other", debug_str(v.other))
                .finish();
          },
          [](const Io& v) { return errors::path_source_debug("Io", v.path, v.source); },
          [](const Store& v) { return B("Store").item(v.error.debug()).finish(); },
      },
      v_);
}

const platform::error::Error* EntryError::source() const {
  // The pointer refers to the error stored inside this object, so it is valid only while this
  // object lives and keeps its value.
  if (const auto* io = get_if<Io>()) return &io->source;
  // Skips the wrapped error itself and returns its cause: message() already gives the wrapped
  // error's text, and a caller printing the chain of causes would otherwise show it twice.
  if (const auto* s = get_if<Store>()) return s->error.source();
  return nullptr;
}

}  // namespace lumbrel_core::checks
