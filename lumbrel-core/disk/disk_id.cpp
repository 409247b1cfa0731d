/*
 * Turns disk ids into their stored text and back, and hashes them for unordered containers. The
 * text of a `Dev` or `Vol` reads back through `from_text` as an equal id, while an `Unidentified`
 * gives no text to store.
 */
#include "lumbrel-core/disk/disk_id.hpp"

#include <charconv>

#include "platform/error/error.hpp"
#include "platform/error/overloaded.hpp"

namespace lumbrel_core::disk {

using platform::error::overloaded;

DiskId DiskId::from_text(std::string_view text) {
  if (text.starts_with("dev:")) {
    const std::string_view digits = text.substr(4);
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // The whole rest has to be one number: "12x" stops before the end, an empty rest or a minus
    // sign is no number, and a value above 64 bits is out of range.
    if (ec == std::errc{} && end == digits.data() + digits.size() && !digits.empty()) return Dev{n};
    return Unidentified{};
  }
  // The volume is taken as it stands, even when empty: "vol:" gives a `Vol` with an empty name,
  // not `Unidentified`.
  if (text.starts_with("vol:")) return Vol{std::string(text.substr(4))};
  return Unidentified{};
}

std::optional<std::string> DiskId::text() const {
  return std::visit(overloaded{
                        [](const Dev& d) -> std::optional<std::string> { return "dev:" + std::to_string(d.number); },
                        [](const Vol& v) -> std::optional<std::string> { return "vol:" + v.volume; },
                        [](const Unidentified&) -> std::optional<std::string> { return std::nullopt; },
                    },
                    v_);
}

std::string DiskId::debug() const {
  return std::visit(overloaded{
                        [](const Dev& d) { return "Dev(" + std::to_string(d.number) + ")"; },
                        [](const Vol& v) { return "Vol(" + platform::error::debug_str(v.volume) + ")"; },
                        [](const Unidentified&) { return std::string("Unidentified"); },
                    },
                    v_);
}

}  // namespace lumbrel_core::disk

std::size_t std::hash<lumbrel_core::disk::DiskId>::operator()(const lumbrel_core::disk::DiskId& id) const noexcept {
  using lumbrel_core::disk::DiskId;
  const std::size_t tag = id.variant().index();
  const std::size_t payload = std::visit(
      platform::error::overloaded{
          [](const DiskId::Dev& d) { return std::hash<std::uint64_t>{}(d.number); },
          [](const DiskId::Vol& v) { return std::hash<std::string>{}(v.volume); },
          [](const DiskId::Unidentified&) { return std::size_t{0}; },
      },
      id.variant());
  // The tag enters the mix so that a `Dev` and a `Vol` with the same payload hash still get
  // different results.
  return payload ^ (tag + 0x9e3779b97f4a7c15ULL + (payload << 6) + (payload >> 2));
}
