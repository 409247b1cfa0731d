/*
 * Picks the sentence for a failed receiving command by walking the error's source chain for a
 * coffer missing from the store; other errors get the general receiving words.
 */
#include "app/receiving/words/received_words.hpp"

#include "app/words/words.hpp"
#include "lumbrel-core/checks/receive_error.hpp"
#include "lumbrel-core/errors/store_error.hpp"

namespace lumbrel_app::receiving {

bool coffer_not_in_database(const error::AppError& error) {
  using lumbrel_core::errors::StoreError;
  for (const platform::error::Error* e = &error.outer(); e != nullptr; e = e->source()) {
    const auto* store = dynamic_cast<const StoreError*>(e);
    // The receiving checks carry the store's error inside them.
    if (const auto* r = dynamic_cast<const lumbrel_core::checks::ReceiveError*>(e)) {
      if (const auto* inner = r->get_if<lumbrel_core::checks::ReceiveError::Store>()) store = &inner->error;
    }
    if (store != nullptr && store->is<StoreError::CofferNotFound>()) return true;
  }
  return false;
}

// The database test comes first, because the general words would otherwise be used for a missing
// coffer too.
std::string received_error_words(const error::AppError& error) {
  if (coffer_not_in_database(error)) return std::string(not_received_sentence);
  return words::receive_error_words(error);
}

}  // namespace lumbrel_app::receiving
