/*
 * Pins the wording, debug form and cause of errors built by hand, without a store or a file
 * system. System error texts are taken from IoError at run time and not spelled out, so the
 * expectations do not depend on how errno values are worded.
 */
#include "lumbrel-core/checks/entry_error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

#include "lumbrel-core/checks/receive_error.hpp"

namespace lumbrel_core::checks {
namespace {

using platform::error::IoError;

TEST(EntryError, SourcesAndDebugForms) {
  // Io is a case with a cause: source() must lead to the wrapped IoError and give the same text.
  EntryError io(EntryError::Io{"/x", IoError::from_errno(EACCES)});
  ASSERT_NE(io.source(), nullptr);
  EXPECT_EQ(io.source()->message(), IoError::from_errno(EACCES).message());
  EXPECT_EQ(EntryError(EntryError::BadName{"/"}).source(), nullptr);
  // An empty `other` must still show up, as None.
  EntryError taken(EntryError::NameTaken{"/b/P", "P", std::nullopt});
  EXPECT_EQ(taken.debug(), "NameTaken { path: \"/b/P\", name: \"P\", other: None }");
  EXPECT_EQ(EntryError(EntryError::Overlaps{"/a", errors::PathRelation::IsInside, "x"}).debug(),
            "Overlaps { path: \"/a\", relation: IsInside, other: \"x\" }");
}

TEST(ReceiveErrors, Messages) {
  EXPECT_EQ(ReceiveError(ReceiveError::OwnCoffer{"Mine"}).message(), "this is one of your own coffers (\u201cMine\u201d)");
  EXPECT_EQ(ReceiveError(ReceiveError::ReceivedByApp{"/home/u/In"}).message(),
            "Lumbrel (the app) receives this coffer, into /home/u/In; use the app, or forget the coffer there first");
  RelocateError not_moved(RelocateError::NotMoved{"/a/b", IoError::from_errno(EXDEV)});
  EXPECT_EQ(not_moved.message(), "it could not be moved: " + IoError::from_errno(EXDEV).message() + " (/a/b)");
  EXPECT_NE(not_moved.source(), nullptr);
  EXPECT_EQ(RelocateError(RelocateError::FolderExists{"Holiday"}).message(),
            "a folder called \u201cHoliday\u201d is there already; choose another place");
  // A wrapped store error is transparent: its own text is the whole message, so source() stays
  // null and the text is not reported twice.
  RelocateError store(errors::StoreError(errors::StoreError::CofferNotFound{}));
  EXPECT_EQ(store.message(), "this coffer is not in the database");
  EXPECT_EQ(store.source(), nullptr);
}

}  // namespace
}  // namespace lumbrel_core::checks
