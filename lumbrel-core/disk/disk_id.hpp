// DiskId: the value that names one disk.
//
// `Dev` holds a Unix device number, `Vol` a volume's name; their text forms
// ("dev:<n>", "vol:<volume>") are the ones the space ledger stores and that
// `DiskProbe::volume_of` returns. `Unidentified` is a disk that could not be
// named; it has no text form. Equal when variant and payload are equal.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace lumbrel_core::disk {

class DiskId {
 public:
  struct Dev {
    std::uint64_t number;
    friend auto operator<=>(const Dev&, const Dev&) = default;
  };
  struct Vol {
    std::string volume;
    friend auto operator<=>(const Vol&, const Vol&) = default;
  };
  struct Unidentified {
    friend auto operator<=>(const Unidentified&, const Unidentified&) = default;
  };

  DiskId() : v_(Unidentified{}) {}
  DiskId(Dev d) : v_(d) {}                  // NOLINT: implicit by design
  DiskId(Vol v) : v_(std::move(v)) {}       // NOLINT: implicit by design
  DiskId(Unidentified u) : v_(u) {}         // NOLINT: implicit by design

  // From a text form: "dev:" and a decimal u64, or "vol:" and a volume;
  // anything else is `Unidentified`.
  static DiskId from_text(std::string_view text);

  // "dev:<n>" or "vol:<volume>"; none for `Unidentified`.
  std::optional<std::string> text() const;
  std::string debug() const;

  const std::variant<Dev, Vol, Unidentified>& variant() const { return v_; }

  friend bool operator==(const DiskId&, const DiskId&) = default;

 private:
  std::variant<Dev, Vol, Unidentified> v_;
};

}  // namespace lumbrel_core::disk

template <>
struct std::hash<lumbrel_core::disk::DiskId> {
  std::size_t operator()(const lumbrel_core::disk::DiskId& id) const noexcept;
};
