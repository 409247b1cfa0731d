/*
 * Puts a coffer into the file manager's navigation pane, or takes it out, by composing a registry
 * script and importing it. The coffer's id is hashed into a class id, which names the registry
 * keys and the script file, so removal can work out what to delete from the id alone. Adding
 * gathers the data folder and the program's path, quotes the texts, builds the blocks and imports
 * them; removing builds the matching deletions. Both need the data folder, where the script is
 * written for the import.
 */
#include "app/drive/pane.hpp"

#include <array>
#include <vector>

#include "app/desktop/registry_script.hpp"
#include "lumbrel-core/locks/data_folder.hpp"
#include "platform/blake3/blake3.hpp"
#include "platform/desktop/registry.hpp"
#include "platform/log/log.hpp"

namespace lumbrel_app::drive {

namespace fs = std::filesystem;

namespace {

// Never changes once entries exist: the upkeep finds its entries by it.
constexpr std::string_view class_id_purpose = "lumbrel navigation pane entry.";
// Catches an edit that changes the length; one that keeps it would pass and still change every
// class id, orphaning the entries already written.
static_assert(class_id_purpose.size() == 30);

// Windows keeps a separate class branch for 32-bit programs, so each entry is written under both.
// Removal walks the same list: a root dropped from here would no longer be cleaned up.
constexpr std::array<std::string_view, 2> class_roots = {"HKEY_CURRENT_USER\\Software\\Classes\\CLSID",
                                                         "HKEY_CURRENT_USER\\Software\\Classes\\WOW6432Node\\CLSID"};
constexpr std::string_view explorer_key = "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer";

// Two digits for each byte, high half first: 0x4B gives "4b", or "4B" in upper case.
std::string hex_of(std::span<const std::uint8_t> bytes, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xF]);
  }
  return out;
}

// Lines are joined by a bare line feed; the CR LF endings are left to reg_file_text. The key is
// not escaped, so it must not hold a line break.
std::string block(std::string_view key, const std::vector<std::string>& values) {
  std::string out = "[";
  out.append(key).append("]");
  for (const auto& v : values) out.append("\n").append(v);
  return out;
}

// The data is written as it stands, so the caller passes it already quoted or typed: a name X with
// dword("00000001") gives "X"=dword:00000001. The name is not escaped either.
std::string value(std::string_view name, std::string_view data) {
  std::string out = "\"";
  out.append(name).append("\"=").append(data);
  return out;
}

std::string dword(std::string_view digits) { return std::string("dword:").append(digits); }
std::string default_value(std::string_view data) { return std::string("@=").append(data); }
// A text that needs no escaping, quoted.
std::string plain_quoted(std::string_view text) { return std::string("\"").append(text).append("\""); }

// "%SystemRoot%\system32\shell32.dll" as the editor writes an expandable
// string: UTF-16LE bytes with the ending zero.
std::string shell_library_hex() {
  constexpr std::string_view text = "%SystemRoot%\\system32\\shell32.dll";
  std::string out = "hex(2):";
  // One byte and a zero make a UTF-16LE unit only because the text is plain ASCII. '%' is 0x25 and
  // gives "25,00,"; the 33 characters and the ending zero come to 68 bytes.
  for (char c : text) out += hex_of(std::array<std::uint8_t, 1>{static_cast<std::uint8_t>(c)}, false) + ",00,";
  return out + "00,00";
}

std::optional<fs::path> running_program() {
  std::error_code ec;
  // On Linux this link names the file of the running process, however it was started.
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

// Adding and removing one coffer's entry use the same script name, so the import runs them one
// after the other and neither reads the other's file.
std::expected<void, AppError> import(const PaneContext& context, std::string_view class_id, const std::string& script) {
  auto places = platform::desktop::user_registry_places(platform::desktop::hive_name);
  if (!places) return std::unexpected(AppError::msg("cannot find your home folder"));
  return desktop::run_reg_import(*places, context.data_dir, "pane-" + std::string(class_id), script);
}

}  // namespace

// The first 8 bytes of the hash as 16 lower-case digits. It is the path's text that is hashed, so
// another spelling of the same folder gives another tag.
std::string folder_tag_of(const fs::path& data_dir) {
  auto digest = platform::blake3::hash(platform::blake3::as_bytes(data_dir.string()));
  return hex_of(std::span(digest).first(8), false);
}

std::expected<PaneContext, AppError> pane_context() {
  auto data_dir = lumbrel_core::locks::data_folder();
  if (!data_dir) return std::unexpected(AppError(data_dir.error()));
  return PaneContext{*data_dir, folder_tag_of(*data_dir)};
}

// Depends on nothing but the purpose text and the coffer's id, so every call for one coffer gives
// the same class id and it needs no storing.
std::string pane_entry_class_id(const CofferId& coffer_id) {
  platform::blake3::Hasher h;
  h.update(class_id_purpose);
  h.update(std::span<const std::uint8_t>(coffer_id.bytes()));
  const auto digest = h.finalize();
  const auto digits = hex_of(std::span(digest).first(16), true);
  std::string id = "{";
  // The 32 digits are cut into 8, 4, 4, 4 and 12, starting at 0, 8, 12, 16 and 20:
  // 00112233445566778899AABBCCDDEEFF becomes {00112233-4455-6677-8899-AABBCCDDEEFF}.
  id.append(digits, 0, 8).append("-").append(digits, 8, 4).append("-").append(digits, 12, 4).append("-");
  id.append(digits, 16, 4).append("-").append(digits, 20, 12).append("}");
  return id;
}

// Only builds the text and changes nothing. The name and both paths come from outside and go
// through reg_quote; the other values are fixed or hex digits and need no escaping.
std::expected<std::string, AppError> pane_entry_script(const PaneContext& context, const CofferId& coffer_id,
                                                       std::string_view name, const fs::path& folder,
                                                       const fs::path& program) {
  const auto c = pane_entry_class_id(coffer_id);
  auto n = desktop::reg_quote(name);
  // The ",0" after the path picks the program's first icon.
  auto i = desktop::reg_quote(program.string() + ",0");
  auto f = desktop::reg_quote(folder.string());
  // A control character in any of the three refuses the whole script, so no half-described entry
  // is imported.
  for (const auto* quoted : {&n, &i, &f}) {
    if (!*quoted) return std::unexpected(AppError::msg(std::string(cannot_show_in_sidebar) + ": " + quoted->error()));
  }
  std::vector<std::string> blocks;
  // Records which coffer the class id stands for, as the hash cannot be turned back. The key
  // carries the folder tag, which keeps the lists of different data folders apart.
  blocks.push_back(block(std::string(pane_list_key) + "\\" + context.folder_tag,
                         {value(c, plain_quoted(coffer_id.to_hex()))}));
  for (auto root : class_roots) {
    const std::string key = std::string(root) + "\\" + c;
    blocks.push_back(block(key, {default_value(*n), value("System.IsPinnedToNameSpaceTree", dword("00000001")),
                                 value("SortOrderIndex", dword("00000042"))}));
    blocks.push_back(block(key + "\\DefaultIcon", {default_value(*i)}));
    blocks.push_back(block(key + "\\InProcServer32", {default_value(shell_library_hex())}));
    blocks.push_back(block(key + "\\Instance", {value("CLSID", "\"{0E5AAE11-A475-4c5b-AB00-C66DE400274E}\"")}));
    // "Attributes" here and under ShellFolder are two values with different data in different
    // keys; they are not interchangeable.
    blocks.push_back(block(key + "\\Instance\\InitPropertyBag",
                           {value("Attributes", dword("00000011")), value("TargetFolderPath", *f)}));
    blocks.push_back(block(key + "\\ShellFolder",
                           {value("FolderValueFlags", dword("00000028")), value("Attributes", dword("f080004d"))}));
  }
  // This key hangs the class into the desktop's namespace, and the value after it hides the icon
  // that would otherwise appear on the desktop. Neither lies under a class root, so each is
  // written once, outside the loop.
  blocks.push_back(block(std::string(explorer_key) + "\\Desktop\\NameSpace\\" + c, {default_value(*n)}));
  blocks.push_back(block(std::string(explorer_key) + "\\HideDesktopIcons\\NewStartPanel", {value(c, dword("00000001"))}));
  return desktop::reg_file_text(blocks);
}

// Adding an entry again writes to the same keys, because the class id does not depend on name or
// folder. A renamed coffer therefore replaces its entry and does not get a second one.
std::expected<void, AppError> add_pane_entry(const CofferId& coffer_id, std::string_view name, const fs::path& folder) {
  auto context = pane_context();
  if (!context) return std::unexpected(context.error());
  auto program = running_program();
  if (!program) return std::unexpected(AppError::msg("cannot find the app's own program"));
  auto script = pane_entry_script(*context, coffer_id, name, folder, *program);
  if (!script) return std::unexpected(script.error());
  auto r = import(*context, pane_entry_class_id(coffer_id), *script);
  if (!r) return std::unexpected(r.error().context(std::string(cannot_show_in_sidebar)));
  return {};
}

// The counterpart of pane_entry_script: each key or value written there has to be covered here, or
// it stays behind after removal.
std::string pane_entry_reg_text(std::string_view class_id, std::string_view folder_tag) {
  const std::string c(class_id);
  std::vector<std::string> blocks;
  // A minus after the bracket deletes the key with everything below it, so DefaultIcon, Instance
  // and the other subkeys need no lines of their own.
  for (auto root : class_roots) blocks.push_back("[-" + std::string(root) + "\\" + c + "]");
  blocks.push_back("[-" + std::string(explorer_key) + "\\Desktop\\NameSpace\\" + c + "]");
  // This key and the list key are shared with other entries, so only the one value is deleted,
  // with "name"=-, and the key stays.
  blocks.push_back(block(std::string(explorer_key) + "\\HideDesktopIcons\\NewStartPanel", {value(c, "-")}));
  // A class id needs no escaping: braces, digits and dashes.
  blocks.push_back(block(std::string(pane_list_key) + "\\" + std::string(folder_tag), {plain_quoted(c) + "=-"}));
  return desktop::reg_file_text(blocks);
}

// Needs neither the folder nor the coffer's name, so an entry can be removed after the folder is
// gone.
std::expected<void, AppError> remove_pane_entry(const CofferId& coffer_id) {
  auto context = pane_context();
  if (!context) return std::unexpected(context.error());
  const auto c = pane_entry_class_id(coffer_id);
  auto r = import(*context, c, pane_entry_reg_text(c, context->folder_tag));
  if (!r) return std::unexpected(r.error().context(std::string(cannot_take_out_of_sidebar)));
  return {};
}

// For callers whose own work must not fail because of the pane: the error ends in the log. It
// shows the name and path as the row holds them, so after a rename the row has to be updated
// first.
void show_coffer_in_pane(const lumbrel_core::store::OwnedCoffer& row) {
  if (auto r = add_pane_entry(row.coffer_id, row.name, row.root_path); !r) {
    LOG_WARN(pane_log_target, r.error().full_text(), {});
  }
}

}  // namespace lumbrel_app::drive
