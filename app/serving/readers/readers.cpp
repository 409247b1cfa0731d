/*
 * Connects the window to the reader reports stored for a coffer. Reports flow in through a
 * coroutine that passes the sealed queue, the store and the key on to the core library and turns
 * its callback into a window event. The two commands work on the same store from the other side:
 * one lists the rows as JSON, the other hides one row or the whole list. Both check their
 * arguments, run a database step that owns what it needs, and then answer the invocation once.
 */
#include "app/serving/readers/readers.hpp"

#include "app/receiving/words/coffer_id_text.hpp"
#include "app/state/app_state.hpp"
#include "app/words/words.hpp"
#include "lumbrel-core/base/hex.hpp"
#include "platform/shell/args.hpp"

namespace lumbrel_app::serving {

namespace reports = lumbrel_core::share::reports;
using platform::shell::Invocation;

// The event carries the coffer id and no rows, so a listener that wants the new list has to ask
// for it with "readers".
void emit_readers_changed(const AppHandle& app, const CofferId& coffer_id) {
  Json payload = Json::object();
  payload["coffer_id"] = receiving::coffer_id_to_hex(coffer_id);
  app.emit("readers-changed", payload);
}

asio::awaitable<void> keep_reader_reports(AppHandle app, reports::SealedReports queue,
                                          std::shared_ptr<lumbrel_core::store::StateStore> store, CofferId coffer_id,
                                          platform::crypto::SecretKey32 coffer_key,
                                          std::shared_ptr<reports::PeersThatRead> readers) {
  // Named before the await: g++ 12 destroys a lambda made inside it twice.
  std::function<void()> on_kept = [app, coffer_id] { emit_readers_changed(app, coffer_id); };
  std::function<std::uint64_t()> now = reports::system_now_ms;
  // The callback holds its own copies of the app handle and the coffer id. The queue and the key
  // are moved on, so nothing after this statement may use them.
  co_await reports::keep_reader_reports(std::move(queue), std::move(store), coffer_id, std::move(coffer_key),
                                        std::move(readers), std::move(now), std::move(on_kept));
}

// A row has the same nine keys whatever it contains: a missing name, percent or reason becomes
// null instead of dropping its key.
Json reader_row_json(const reports::ReaderRow& row) {
  Json j = Json::object();
  j["reader"] = lumbrel_core::base::to_hex(row.reader);
  j["kind"] = std::string(lumbrel_core::store::computer_kind_text(row.kind));
  j["name"] = row.name ? Json(*row.name) : Json(nullptr);
  j["has"] = std::string(row.has);
  j["everything"] = row.everything;
  // The cast sends a plain unsigned number, so a download at 40 percent gives 40.
  j["percent"] = row.percent ? Json(static_cast<unsigned>(*row.percent)) : Json(nullptr);
  j["reason"] = row.reason ? Json(std::string(lumbrel_core::store::wait_reason_text(*row.reason))) : Json(nullptr);
  j["first_ms"] = row.first_ms;
  j["received_ms"] = row.received_ms;
  return j;
}

namespace {

// A missing or wrongly typed argument and a text that is not a coffer id both come back as a
// string that the caller can reject with.
std::expected<CofferId, std::string> coffer_arg(const Invocation& inv) {
  auto text = platform::shell::required_arg<std::string>(inv, "cofferId", platform::shell::decode_string);
  if (!text) return std::unexpected(text.error());
  return receiving::parse_coffer_id(*text);
}

asio::awaitable<void> readers_command(Invocation inv) {
  auto id = coffer_arg(inv);
  if (!id) {
    inv.reject(id.error());
    co_return;
  }
  auto& st = inv.app().state<state::AppState>();
  // The step runs away from this coroutine, so it captures the shared store pointer and the id by
  // value and does not touch the invocation.
  auto step = [store = st.store, coffer_id = *id]() -> std::expected<std::vector<reports::ReaderRow>, state::AppError> {
    auto rows = reports::readers_step(*store, coffer_id, reports::system_now_ms());
    if (!rows) return std::unexpected(state::AppError(std::move(rows.error())));
    return std::move(*rows);
  };
  // The result is nested: the outer level tells whether the blocking call went through, the inner
  // one whether the step itself succeeded.
  auto rows = co_await state::blocking(std::move(step));
  if (rows) {
    if (*rows) {
      Json list = Json::array();
      for (const auto& row : **rows) list.push_back(reader_row_json(row));
      inv.resolve(std::move(list));
      co_return;
    }
    // Lifts the step's error to the outer level, so that one reject below serves both failures.
    // The error is copied into the temporary before the assignment replaces the value it came
    // from.
    rows = std::unexpected((*rows).error());
  }
  inv.reject(words::receive_error_words(rows.error()));
}

asio::awaitable<void> remove_readers_command(Invocation inv) {
  // Both arguments are decoded before either is read.
  auto coffer_text = platform::shell::required_arg<std::string>(inv, "cofferId", platform::shell::decode_string);
  auto text = platform::shell::optional_arg<std::string>(inv, "reader", platform::shell::decode_string);
  // When both arguments are bad, the coffer id's error is the one reported.
  if (!coffer_text || !text) {
    inv.reject(!coffer_text ? coffer_text.error() : text.error());
    co_return;
  }
  auto id = receiving::parse_coffer_id(*coffer_text);
  if (!id) {
    inv.reject(id.error());
    co_return;
  }
  // Stays empty when the argument is missing or null, which hides the coffer's whole list.
  std::optional<lumbrel_core::store::ReaderId> reader;
  if (*text) {
    lumbrel_core::store::ReaderId bytes{};
    // A text of the wrong length or with a character outside hex gets the same answer as a line
    // that has gone. Upper-case digits are accepted.
    if (!lumbrel_core::base::from_hex(**text, bytes)) {
      inv.reject(std::string(kNoSuchLine));
      co_return;
    }
    reader = bytes;
  }
  auto& st = inv.app().state<state::AppState>();
  auto step = [store = st.store, coffer_id = *id, reader]() -> std::expected<void, state::AppError> {
    auto hidden = reports::hide_readers_step(*store, coffer_id, reader);
    if (!hidden) return std::unexpected(state::AppError(std::move(hidden.error())));
    return {};
  };
  auto done = co_await state::blocking(std::move(step));
  // Flattens the two levels of result into one, as the blocking call and the step fail with the
  // same error type.
  std::expected<void, state::AppError> outcome = done ? *done : std::unexpected(done.error());
  if (!outcome) {
    inv.reject(words::receive_error_words(outcome.error()));
    co_return;
  }
  // Reached after a successful step even if there was nothing to hide. The event is emitted before
  // the command is answered.
  emit_readers_changed(inv.app(), *id);
  inv.resolve(nullptr);
}

}  // namespace

void add_readers_commands(commands::CommandTable& table) {
  table.add(commands::task_command("readers", readers_command));
  table.add(commands::task_command("remove_readers", remove_readers_command));
}

}  // namespace lumbrel_app::serving
