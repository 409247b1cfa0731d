// Whether the tests run over a private keyring (platform/secrets/testing/
// with_keyring.sh sets LUMBREL_TEST_KEYRING), and the words a test that needs
// one is skipped with otherwise.
#pragma once

#include <cstdlib>
#include <string_view>

namespace lumbrel_app::testing {

inline bool have_keyring() { return std::getenv("LUMBREL_TEST_KEYRING") != nullptr; }

inline constexpr std::string_view keyring_needed =
    "needs a private keyring: run through platform/secrets/testing/with_keyring.sh";

}  // namespace lumbrel_app::testing
