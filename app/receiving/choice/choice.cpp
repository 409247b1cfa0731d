/*
 * Stores a new left-out choice and then gathers what a restart needs. The choice is saved before
 * the record, the secrets and the link are read, so a failure in those later steps leaves the new
 * choice in place.
 */
#include "app/receiving/choice/choice.hpp"

#include "app/keys/keys.hpp"
#include "app/receiving/link/received_link.hpp"
#include "app/receiving/words/received_words.hpp"
#include "lumbrel-core/download/left_out/left_out.hpp"

namespace lumbrel_app::receiving::choice {

using error::AppError;

std::expected<Restart, AppError> read_restart(lumbrel_core::store::StateStore& store,
                                              const lumbrel_core::base::CofferId& coffer_id,
                                              std::string_view missing) {
  auto row = store.get_joined_coffer(coffer_id);
  if (!row) return std::unexpected(AppError(row.error()));
  // Two failures are told apart: the outer check is a database error, this one a query that worked
  // but found no record.
  if (!*row) return std::unexpected(AppError::msg(std::string(missing)));
  auto secrets = keys::open_device_secrets(store);
  if (!secrets) return std::unexpected(secrets.error());
  auto ticket = link::load_received_link(**secrets, coffer_id);
  if (!ticket) return std::unexpected(ticket.error());
  return Restart{(*row)->output_dir, std::move(*ticket)};
}

std::expected<std::optional<Restart>, AppError> choose_what_to_get_step(lumbrel_core::store::StateStore& store,
                                                                        const lumbrel_core::base::CofferId& coffer_id,
                                                                        const std::vector<std::string>& left_out) {
  if (!lumbrel_core::download::left_out::collect_left_out_names(left_out)) {
    return std::unexpected(AppError::msg(std::string(choice_refused)));
  }
  if (auto saved = store.set_left_out(coffer_id, left_out); !saved) return std::unexpected(AppError(saved.error()));
  auto row = store.get_joined_coffer(coffer_id);
  if (!row) return std::unexpected(AppError(row.error()));
  if (!*row) return std::unexpected(AppError::msg(std::string(not_received_sentence)));
  // An empty answer is a success with nothing to restart; the secret store is not opened for a
  // paused coffer.
  if ((*row)->paused) return std::optional<Restart>{};
  // Reads the record again, so one that vanished since the check above gives the same sentence.
  auto restart = read_restart(store, coffer_id, not_received_sentence);
  if (!restart) return std::unexpected(restart.error());
  return std::optional<Restart>(std::move(*restart));
}

}  // namespace lumbrel_app::receiving::choice
