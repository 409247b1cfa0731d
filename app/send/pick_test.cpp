/*
 * Runs path_from_picked over a table of picker results, plain paths and file URLs, and compares
 * each answer with the path it should give or with none.
 */
#include "app/send/pick.hpp"

#include <gtest/gtest.h>

namespace lumbrel_app::send {
namespace {

TEST(PickedItems, PathsAndFileUrls) {
  // Scheme and host are matched without case, %2F decodes to a real separator, and a query or
  // fragment is cut off. A broken escape, %00 or a host other than localhost gives none.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/home/ann/Trip", "/home/ann/Trip"},
      {"file:///home/ann/My%20Trip", "/home/ann/My Trip"},
      {"FILE://localhost/home/ann/a%2Fb", "/home/ann/a/b"},
      {"file://LocalHost/x", "/x"},
      {"file:/x/y", "/x/y"},
      {"file:///x/y?q#f", "/x/y"},
      {"file:///x/%E2%80%9C", "/x/\u201c"},
      {"file://server/share/x", std::nullopt},
      {"file://localhostx/x", std::nullopt},
      {"file://", std::nullopt},
      {"file:///x/%zz", std::nullopt},
      {"file:///x/%2", std::nullopt},
      {"file:///x/%00", std::nullopt},
      {"https://example.com/x", std::nullopt},
  };
  for (const auto& [item, want] : cases) {
    SCOPED_TRACE(item);
    auto got = path_from_picked(item);
    ASSERT_EQ(got.has_value(), want.has_value());
    if (want) {
      EXPECT_EQ(got->native(), *want);
    }
  }
}

}  // namespace
}  // namespace lumbrel_app::send
