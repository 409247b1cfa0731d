#include "app/receiving/words/coffer_id_text.hpp"

#include "lumbrel-core/manifest/record/point.hpp"

namespace lumbrel_app::receiving {

std::expected<lumbrel_core::CofferId, std::string> parse_coffer_id(std::string_view text) {
  // from_hex checks the length and the digits; the key check refuses ids no
  // peer could ever sign for.
  auto id = lumbrel_core::CofferId::from_hex(text);
  if (!id) return std::unexpected(std::string(kNotACofferId));
  auto key = lumbrel_core::manifest::public_key_from_bytes(id->bytes());
  if (!key) return std::unexpected(std::string(kNotACofferId));
  return *key;
}

std::string coffer_id_to_hex(const lumbrel_core::CofferId& id) { return id.to_hex(); }

}  // namespace lumbrel_app::receiving
