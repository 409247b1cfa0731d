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

// The storage and access of a variant-backed error, over the interface it implements
// (`Error` itself, or an interface derived from it).
template <class Base, class... Variants>
class BasicVariantError : public Base {
 public:
  using Variant = std::variant<Variants...>;

  template <class V>
    requires(std::is_same_v<std::remove_cvref_t<V>, Variants> || ...)
  BasicVariantError(V&& v) : v_(std::forward<V>(v)) {}  // NOLINT: implicit by design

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

template <class... Variants>
class VariantError : public BasicVariantError<Error, Variants...> {
 public:
  using BasicVariantError<Error, Variants...>::BasicVariantError;
};

}  // namespace platform::error
