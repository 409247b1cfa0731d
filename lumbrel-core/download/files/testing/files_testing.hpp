// What the tests of received files share: a coffer id made of one repeated
// byte, and a file's whole content.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "lumbrel-core/base/coffer_id.hpp"

namespace lumbrel_core::download::files::testing {

inline CofferId coffer_of(std::uint8_t b) {
  CofferId::Bytes bytes{};
  bytes.fill(b);
  return CofferId(bytes);
}

inline std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace lumbrel_core::download::files::testing
