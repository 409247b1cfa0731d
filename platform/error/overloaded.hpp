// The overload set idiom for std::visit over error variants.
#pragma once

namespace platform::error {

template <class... Fs>
struct overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
overloaded(Fs...) -> overloaded<Fs...>;

}  // namespace platform::error
