// The log targets of the state store's modules.
#pragma once

#include <string_view>

namespace lumbrel_core::store::sqlite {

inline constexpr std::string_view target_open = "lumbrel_core::store::sqlite::open";
inline constexpr std::string_view target_migrations = "lumbrel_core::store::sqlite::migrations";
inline constexpr std::string_view target_space = "lumbrel_core::store::sqlite::space";

}  // namespace lumbrel_core::store::sqlite
