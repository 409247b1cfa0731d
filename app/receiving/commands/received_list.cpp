/*
 * Joins what the receivers hold in memory with what the store has on disk into one JSON array.
 * Saved-as notes are copied from the receivers first, then a single blocking step reads the rows
 * into plain structs, and the coroutine turns those into items, looking up each status as it goes.
 * A store error at any point ends the call with words, so a partial list is never answered.
 */
#include "app/receiving/commands/received_list.hpp"

#include <unordered_map>
#include <utility>
#include <vector>

#include "app/receiving/list/saved_as.hpp"
#include "app/receiving/words/coffer_id_text.hpp"
#include "app/words/words.hpp"
#include "lumbrel-core/download/left_out/left_out.hpp"
#include "lumbrel-core/download/paths/paths.hpp"
#include "lumbrel-core/download/saved_lines/saved_lines.hpp"
#include "lumbrel-core/download/shown.hpp"
#include "platform/error/error.hpp"

namespace lumbrel_app::receiving::commands {

namespace {

using lumbrel_core::download::escape_controls_and_bidi;
using platform::shell::Json;
using lumbrel_core::base::CofferId;
using list::json_text;
using list::saved_as_lines;
using list::ser_saved_as;
using status::SavedAsNote;

// Text ready to show: both strings are already escaped, so they no longer serve as paths for
// lookups.
struct LeftOutItem {
  std::string shown;
  bool here = false;
  std::optional<std::string> inside;
};

struct ReceivedRow {
  lumbrel_core::store::JoinedCoffer coffer;
  SavedAsNote saved_as;
  std::vector<LeftOutItem> left_out;
};

// Everything the JSON needs from the store, held by value, so no database read is left once the
// blocking step is done.
struct ListRows {
  std::vector<ReceivedRow> received;
  std::vector<lumbrel_core::store::WaitingLink> waiting;
};

using Notes = std::unordered_map<CofferId, SavedAsNote>;

std::expected<std::vector<LeftOutItem>, error::AppError> left_out_items(lumbrel_core::store::StateStore& store,
                                                                       const CofferId& id) {
  auto names = store.list_left_out(id);
  if (!names) return std::unexpected(error::AppError(names.error()));
  std::vector<LeftOutItem> items;
  // Stored names that are not plain coffer paths are dropped here, so the list may be shorter than
  // the stored choice.
  for (const auto& path : lumbrel_core::download::left_out::filter_plain_coffer_paths(*names)) {
    // The lookup needs the stored path. With the escaped one, a name holding a direction mark
    // would not be found.
    auto here = store.has_downloaded_path(id, path);
    if (!here) return std::unexpected(error::AppError(here.error()));
    // Splits at the first slash: `Photos/2024` is shown as `2024` inside `Photos`, while `a.txt`
    // has no slash and leaves `inside` unset.
    const auto slash = path.find('/');
    LeftOutItem item;
    item.here = *here;
    if (slash == std::string::npos) {
      item.shown = escape_controls_and_bidi(path);
    } else {
      item.shown = escape_controls_and_bidi(std::string_view(path).substr(slash + 1));
      item.inside = escape_controls_and_bidi(std::string_view(path).substr(0, slash));
    }
    items.push_back(std::move(item));
  }
  return items;
}

std::expected<ListRows, error::AppError> read_rows(lumbrel_core::store::StateStore& store, const Notes& notes) {
  ListRows rows;
  auto joined = store.list_joined_coffers();
  if (!joined) return std::unexpected(error::AppError(joined.error()));
  for (auto& coffer : *joined) {
    ReceivedRow row;
    // A receiver's own note wins even when it is empty, because a round that has begun replaces
    // the old records. Only a coffer without such a note has its lines worked out from the store.
    if (auto it = notes.find(coffer.coffer_id); it != notes.end()) {
      row.saved_as = it->second;
    } else {
      auto saved = store.list_files_saved_elsewhere(coffer.coffer_id);
      if (!saved) return std::unexpected(error::AppError(saved.error()));
      row.saved_as = saved_as_lines(lumbrel_core::download::saved_lines::write_saved_lines(*saved));
    }
    auto left = left_out_items(store, coffer.coffer_id);
    if (!left) return std::unexpected(left.error());
    row.left_out = std::move(*left);
    // Moved in last, since the steps above still read the coffer's id.
    row.coffer = std::move(coffer);
    rows.received.push_back(std::move(row));
  }
  auto waiting = store.list_waiting_links();
  if (!waiting) return std::unexpected(error::AppError(waiting.error()));
  rows.waiting = std::move(*waiting);
  return rows;
}

// Unset values are written as null rather than left out, so every item has the same keys whether
// or not a receiver has reported.
void put_status(Json& item, const holder::ReceivedStatus& s) {
  item["state"] = json_text(s.state);
  item["message"] = s.message ? Json(json_text(*s.message)) : Json(nullptr);
  item["done"] = s.done;
  item["total"] = s.total;
  item["since_ms"] = s.since_ms ? Json(*s.since_ms) : Json(nullptr);
  item["local_network_declined"] = s.local_network_declined;
}

Json left_out_json(const std::vector<LeftOutItem>& items) {
  Json out = Json::array();
  for (const auto& i : items) {
    Json o = Json::object();
    o["shown"] = json_text(i.shown);
    o["here"] = i.here;
    o["inside"] = i.inside ? Json(json_text(*i.inside)) : Json(nullptr);
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace

asio::awaitable<std::expected<Json, std::string>> received_list(const state::AppState& app,
                                                                 holder::Receivers& receivers) {
  Notes notes;
  for (const auto& [id, lines] : receivers.saved_as_lists()) notes.emplace(id, saved_as_lines(lines));
  // The closure owns its copy of the store pointer and the notes, so the step on the pool does not
  // reach into this coroutine's locals.
  auto step = [store = app.store, notes = std::move(notes)] { return read_rows(*store, notes); };
  auto rows = state::flatten(co_await state::blocking(std::move(step)));
  if (!rows) co_return std::unexpected(words::receive_error_words(rows.error()));

  Json list = Json::array();
  for (const auto& row : rows->received) {
    const auto& c = row.coffer;
    Json item = Json::object();
    item["id"] = coffer_id_to_hex(c.coffer_id);
    // A coffer with no usable name is shown by its id: an empty name gives `Coffer ` and the first
    // eight hex digits.
    item["name"] = json_text(lumbrel_core::download::paths::coffer_display_name(c.name, c.coffer_id));
    item["folder"] = platform::error::display_path(c.output_dir);
    item["paused"] = c.paused;
    item["waiting"] = false;
    ser_saved_as(item, row.saved_as);
    item["left_out"] = left_out_json(row.left_out);
    // Read after the database step, so a status can be newer than the row beside it.
    put_status(item, receivers.status_snapshot(c.coffer_id));
    list.push_back(std::move(item));
  }
  for (const auto& link : rows->waiting) {
    Json item = Json::object();
    item["id"] = coffer_id_to_hex(link.coffer_id);
    item["name"] = lumbrel_core::download::paths::coffer_display_name(std::nullopt, link.coffer_id);
    item["folder"] = nullptr;
    item["paused"] = false;
    item["waiting"] = true;
    ser_saved_as(item, SavedAsNote{});
    item["left_out"] = Json::array();
    put_status(item, receivers.status_snapshot(link.coffer_id));
    list.push_back(std::move(item));
  }
  co_return list;
}

}  // namespace lumbrel_app::receiving::commands
