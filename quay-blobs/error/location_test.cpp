// Renderings of the blob library's errors with location recording on.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "quay-blobs/error/get_error.hpp"
#include "quay-blobs/error/store_error.hpp"

namespace quay_blobs::error {
namespace {

// Runs before any error is made, so the once-read setting is on here.
const bool env_set = [] {
  ::unsetenv("LUMBREL_BACKTRACE");
  ::setenv("LUMBREL_ERROR_LOCATION", "1", 1);
  // The setting is read once per process, so the variables must be in place before the first call
  // of locations_enabled.
  return true;
}();

using platform::error::IoError;
using platform::error::IoErrorKind;

// The chain has three levels: the transparent GetError, the InitialNextError it wraps and the
// plain I/O error. With recording on the transparent level is kept, and it shows as its type and
// variant name.
TEST(ErrorLocations, TransparentLevelsShowWithTheirPlaces) {
  ASSERT_TRUE(env_set);
  ASSERT_TRUE(locations_enabled());
  // The open error must be made on the line right below this one, or the expected line number is
  // wrong.
  const int line = __LINE__ + 1;
  const InitialNextError open = InitialNextError::Open{IoError(IoErrorKind::Other, "x")};
  const GetError e = GetError::from(open);

  const auto& loc = open.meta()->location();
  ASSERT_TRUE(loc.has_value());
  EXPECT_EQ(loc->line, static_cast<std::uint32_t>(line));
  EXPECT_NE(std::string(loc->file).find("location_test.cpp"), std::string::npos);
  ASSERT_TRUE(e.meta()->location().has_value());

  // The plain form skips the transparent level; the one-line form shows x twice, inside the text
  // of open and as its source.
  EXPECT_EQ(e.message(), "open: x");
  EXPECT_EQ(render_one_line(e), "GetError::InitialNext: open: x: x");
  const std::string report = e.debug();
  const auto& outer = *e.meta()->location();
  const std::string first_line = "GetError::InitialNext (" + std::string(outer.file) + ":" +
                                 std::to_string(outer.line) + ":" + std::to_string(outer.column) + ")";
  EXPECT_EQ(report.substr(0, report.find('\n')), first_line);
  EXPECT_NE(report.find("\nCaused by:\n    open: x ("), std::string::npos);
  // The plain I/O error at the end carries no location.
  EXPECT_EQ(report.substr(report.rfind('\n')), "\n    x");
  EXPECT_NE(render_structural(e).find("meta: Meta(" + std::string(outer.file)), std::string::npos);
}

TEST(ErrorLocations, BlobApiErrorNeverRecordsOne) {
  const StoreRpcError e = StoreRpcError::from(IoError(IoErrorKind::Other, "x"));
  const std::string report = e.debug();
  // The line must end straight after the name, because BlobApiError returns a null meta and so
  // gets no place in brackets.
  EXPECT_NE(report.find("\n    Error::Io\n"), std::string::npos);
  EXPECT_EQ(e.into_api_error().meta(), nullptr);
}

TEST(ErrorLocations, MetaNoneRecordsNothing) { EXPECT_FALSE(Meta::none().location().has_value()); }

}  // namespace
}  // namespace quay_blobs::error
