// VariantError: the shape of every error type — one struct per variant, held in a
// std::variant. Concrete error types derive from it and add message/debug/source.
//
// Variant structs live in a namespace beside the error type and are re-exported
// inside it, so callers write `StoreError::CofferNotFound{}`.
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

#include "platform/error/error.hpp"

namespace platform::error {

template <class... Variants>
class VariantError : public Error {
 public:
  using Variant = std::variant<Variants...>;

  template <class V>
    requires(std::is_same_v<std::remove_cvref_t<V>, Variants> || ...)
  VariantError(V&& v) : v_(std::forward<V>(v)) {}  // NOLINT: implicit by design

  const Variant& variant() const { return v_; }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(v_);
  }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&v_);
  }

 protected:
  Variant v_;
};

}  // namespace platform::error
