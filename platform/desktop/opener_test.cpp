#include "platform/desktop/opener.hpp"

#include <gtest/gtest.h>

namespace platform::desktop {
namespace {

TEST(Opener, FileUrisKeepEveryByteOfThePath) {
  EXPECT_EQ(file_uri("/home/u/My Files"), "file:///home/u/My%20Files");
  EXPECT_EQ(file_uri("/a/%25#?"), "file:///a/%2525%23%3F");
  // A name that is not valid text names its own bytes, not a replacement.
  EXPECT_EQ(file_uri(std::string("/a/\xff\xfe")), "file:///a/%FF%FE");
  EXPECT_EQ(file_uri("/a/\xc3\xa9"), "file:///a/%C3%A9");
}

}  // namespace
}  // namespace platform::desktop
