// TracedVariantError: the shape of every error type of the convention — one
// struct per variant, held in a std::variant.
//
// A variant struct declares, as it applies:
//   static constexpr std::string_view name = "Open";        // the variant's name
//   std::string text() const;           // its message; absent: "Type::Variant"
//   static constexpr bool transparent = true;               // absent: false
//   void fields(Pretty&) const;         // data fields of the structural form
// and its members `source` (an error or an AnyError) and `meta` (a Meta), each
// when the variant has that field. The error type names itself with
// `static constexpr std::string_view type_name`.
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

#include "platform/error/variant_error.hpp"
#include "quay-blobs/error/traced_error.hpp"

namespace quay_blobs::error {

namespace detail {

inline const platform::error::Error* source_ptr(const AnyError& e) { return e.ptr(); }
template <class E>
  requires std::is_base_of_v<platform::error::Error, E>
const platform::error::Error* source_ptr(const E& e) {
  return &e;
}

inline std::string source_structural(const AnyError& e) { return e.structural(); }
template <class E>
  requires std::is_base_of_v<platform::error::Error, E>
std::string source_structural(const E& e) {
  return render_structural(e);
}

}  // namespace detail

template <class Self, class... Variants>
class TracedVariantError : public platform::error::BasicVariantError<TracedError, Variants...> {
 public:
  using platform::error::BasicVariantError<TracedError, Variants...>::BasicVariantError;

  std::string level_message() const override {
    return std::visit(
        [](const auto& v) -> std::string {
          using V = std::remove_cvref_t<decltype(v)>;
          if constexpr (requires { v.text(); }) {
            return v.text();
          } else {
            // Appended in place: g++ 12 reports a false array-bounds fault on a chain of string +.
            std::string text(Self::type_name);
            text += "::";
            text += V::name;
            return text;
          }
        },
        v_);
  }

  bool transparent() const override {
    return std::visit(
        [](const auto& v) {
          using V = std::remove_cvref_t<decltype(v)>;
          if constexpr (requires { V::transparent; }) {
            return V::transparent;
          } else {
            return false;
          }
        },
        v_);
  }

  const Meta* meta() const override {
    return std::visit(
        [](const auto& v) -> const Meta* {
          if constexpr (requires { v.meta; }) {
            return &v.meta;
          } else {
            return nullptr;
          }
        },
        v_);
  }

  const platform::error::Error* source() const override {
    return std::visit(
        [](const auto& v) -> const platform::error::Error* {
          if constexpr (requires { v.source; }) {
            return detail::source_ptr(v.source);
          } else {
            return nullptr;
          }
        },
        v_);
  }

  std::string structural() const override {
    return std::visit(
        [](const auto& v) {
          using V = std::remove_cvref_t<decltype(v)>;
          Pretty p(V::name);
          if constexpr (requires { v.source; }) p.field("source", detail::source_structural(v.source));
          if constexpr (requires { v.fields(p); }) v.fields(p);
          if constexpr (requires { v.meta; }) p.field("meta", v.meta.structural());
          return p.finish();
        },
        v_);
  }

 protected:
  using platform::error::BasicVariantError<TracedError, Variants...>::v_;
};

}  // namespace quay_blobs::error
