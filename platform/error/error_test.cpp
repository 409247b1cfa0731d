/*
 * Covers the error base and IoError together. Wrapping supplies a chain of two errors, which the
 * chain test walks both for its joined text and for a search by type. The remaining tests fix the
 * exact wording of messages, debug forms and escapes, so a change of punctuation in those helpers
 * shows up here.
 */
#include <cerrno>

#include <gtest/gtest.h>

#include "platform/error/error.hpp"
#include "platform/error/io_error.hpp"

namespace platform::error {
namespace {

class Wrapping final : public Error {
 public:
  explicit Wrapping(IoError inner) : inner_(std::move(inner)) {}
  std::string message() const override { return "could not open the thing"; }
  std::string debug() const override { return DebugBuilder("Wrapping").item(inner_.debug()).finish(); }
  // Points into this object, which keeps the promise that a source lives as long as the error
  // wrapping it.
  const Error* source() const override { return &inner_; }

 private:
  IoError inner_;
};

TEST(IoError, OsErrorsReadAsTheSystemWordsWithTheirCode) {
  const IoError e = IoError::from_errno(ENOENT);
  EXPECT_EQ(e.kind(), IoErrorKind::NotFound);
  EXPECT_EQ(e.raw_os_error(), ENOENT);
  EXPECT_EQ(e.message(), "No such file or directory (os error 2)");
  EXPECT_EQ(e.debug(), "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }");
}

TEST(IoError, KindsFollowErrno) {
  // EWOULDBLOCK has the same value as EAGAIN on Linux and so takes that case; 12345 matches no
  // case and shows the default.
  const std::pair<int, IoErrorKind> cases[] = {
      {EACCES, IoErrorKind::PermissionDenied}, {EPERM, IoErrorKind::PermissionDenied},
      {EEXIST, IoErrorKind::AlreadyExists},    {ENOSPC, IoErrorKind::StorageFull},
      {EXDEV, IoErrorKind::CrossesDevices},    {ELOOP, IoErrorKind::FilesystemLoop},
      {EWOULDBLOCK, IoErrorKind::WouldBlock},  {12345, IoErrorKind::Other},
  };
  for (const auto& [err, kind] : cases) EXPECT_EQ(IoError::from_errno(err).kind(), kind) << err;
}

TEST(IoError, CustomErrorsHaveNoCode) {
  const IoError e(IoErrorKind::InvalidData, "bad header");
  EXPECT_EQ(e.message(), "bad header");
  EXPECT_FALSE(e.raw_os_error());
  EXPECT_EQ(e.debug(), "Custom { kind: InvalidData, error: \"bad header\" }");
}

TEST(Chain, JoinsMessagesAndFindsTypes) {
  const Wrapping w(IoError::from_errno(EACCES));
  EXPECT_EQ(chain_text(w), "could not open the thing: Permission denied (os error 13)");
  ASSERT_NE(find_in_chain<IoError>(w), nullptr);
  EXPECT_EQ(find_in_chain<IoError>(w)->kind(), IoErrorKind::PermissionDenied);
  // The search starts at the wrapped IoError and only goes inward. That error has no source, so
  // the Wrapping around it is not found.
  EXPECT_EQ(find_in_chain<Wrapping>(*w.source()), nullptr);
}

TEST(Text, InvalidUtf8BecomesReplacementCharacters) {
  EXPECT_EQ(lossy_utf8("ok"), "ok");
  // The literals are split because a hexadecimal escape takes in every hex digit that follows, and
  // "b" is one.
  EXPECT_EQ(lossy_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  // An encoded surrogate (what an unpaired UTF-16 surrogate becomes) is invalid too.
  EXPECT_EQ(lossy_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(lossy_utf8("\xC3\xA9"), "\xC3\xA9");
  EXPECT_EQ(lossy_utf8("\xC0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong
  EXPECT_EQ(display_path(std::filesystem::path("/tmp/x\xFFy")), "/tmp/x\xEF\xBF\xBDy");
}

TEST(Text, DebugFormsQuoteAndEscape) {
  EXPECT_EQ(debug_str("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
  // The length is given explicitly, so the view covers exactly the one control byte.
  EXPECT_EQ(debug_str(std::string_view("\x01", 1)), "\"\\u{1}\"");
  EXPECT_EQ(debug_optional(std::nullopt), "None");
  // The inner text is passed already quoted; debug_optional adds only the Some(...) around it.
  EXPECT_EQ(debug_optional(debug_str("x")), "Some(\"x\")");
  EXPECT_EQ(DebugBuilder("Unit").finish(), "Unit");
  EXPECT_EQ(DebugBuilder("Tuple").item("1").item("2").finish(), "Tuple(1, 2)");
  EXPECT_EQ(DebugBuilder("Named").field("a", "1").field("b", "\"x\"").finish(), "Named { a: 1, b: \"x\" }");
}

}  // namespace
}  // namespace platform::error
