// The common kinds of variant struct, so an error type lists its variants in one
// line each instead of writing the same struct again and again:
//   Fixed        a fixed message, no source;
//   Sourced      a fixed message over a source;
//   Prefixed     "<prefix><the source's plain message>";
//   Transparent  a level that shows its source's message as its own.
// `Owner` (the error type, declared ahead) keeps alike variants of different
// error types distinct types. A variant with data fields of its own is still
// written out by hand.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "quay-blobs/error/traced_error.hpp"

namespace quay_blobs::error {

namespace detail {

// A string literal usable as a template argument.
template <std::size_t N>
struct Literal {
  char chars[N]{};
  constexpr Literal(const char (&s)[N]) { std::copy_n(s, N, chars); }  // NOLINT: implicit by design
  constexpr std::string_view view() const { return {chars, N - 1}; }
};

inline const platform::error::Error& plain_source(const AnyError& e) { return e.get(); }
inline const platform::error::Error& plain_source(const platform::error::Error& e) { return e; }

}  // namespace detail

template <class Owner, detail::Literal Name, detail::Literal Message>
struct Fixed {
  static constexpr std::string_view name = Name.view();
  std::string text() const { return std::string(Message.view()); }
  Meta meta{};
};

template <class Owner, detail::Literal Name, detail::Literal Message, class Source>
struct Sourced {
  static constexpr std::string_view name = Name.view();
  std::string text() const { return std::string(Message.view()); }
  Source source;
  Meta meta{};
};

template <class Owner, detail::Literal Name, detail::Literal Prefix, class Source>
struct Prefixed {
  static constexpr std::string_view name = Name.view();
  std::string text() const { return std::string(Prefix.view()) + render_plain(detail::plain_source(source)); }
  Source source;
  Meta meta{};
};

template <class Owner, detail::Literal Name, class Source>
struct Transparent {
  static constexpr std::string_view name = Name.view();
  static constexpr bool transparent = true;
  Source source;
  Meta meta{};
};

}  // namespace quay_blobs::error
