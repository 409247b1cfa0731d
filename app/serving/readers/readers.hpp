// The window's side of readers' reports: the keeper task a served coffer
// runs, the event that tells the window, and the commands "readers" and
// "remove_readers".
//
// Threading: asynchronous; the database work of each runs on the blocking pool.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "app/commands/table.hpp"
#include "lumbrel-core/share/reports/reports.hpp"
#include "platform/shell/shell.hpp"

namespace lumbrel_app::serving {

using lumbrel_core::base::CofferId;
using platform::shell::AppHandle;
using platform::shell::Json;

inline constexpr std::string_view kNoSuchLine = "That line is not there any more.";

// "readers-changed" {"coffer_id": <64 lowercase hex digits>} to every window.
void emit_readers_changed(const AppHandle& app, const CofferId& coffer_id);

// Keeps the served coffer's reports until the queue closes, announcing each
// one kept; `readers` are the peers that read the coffer's record.
asio::awaitable<void> keep_reader_reports(AppHandle app, lumbrel_core::share::reports::SealedReports reports,
                                          std::shared_ptr<lumbrel_core::store::StateStore> store, CofferId coffer_id,
                                          platform::crypto::SecretKey32 coffer_key,
                                          std::shared_ptr<lumbrel_core::share::reports::PeersThatRead> readers);

// One row of "readers", its keys in the window's order.
Json reader_row_json(const lumbrel_core::share::reports::ReaderRow& row);

void add_readers_commands(commands::CommandTable& table);

}  // namespace lumbrel_app::serving
