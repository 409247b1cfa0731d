/*
 * Checks the embedded page against the files the build left on disk, and checks how lookups and
 * damaged streams are answered. The tests on good data read the one PageAssets::embedded() object,
 * so they need the build's dist folder only where unpacked bytes are compared. The failure test
 * copies a stored stream, damages the copy and wraps it in a PageAssets of its own, leaving the
 * embedded object as it was.
 */
#include "app/shell/page_assets.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "platform/testing/test_data.hpp"

namespace lumbrel_app {
namespace {

const std::string kPolicy = "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'";

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The base64 text of the SHA-256 digest, in the standard padded alphabet that a policy's hash
// source uses. 32 digest bytes become 44 characters, and the buffer length from libsodium's macro
// also covers the closing zero byte.
std::string sha256_base64(const std::string& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char text[sodium_base64_ENCODED_LEN(sizeof digest, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(text, sizeof text, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return text;
}

// Returns the first match as a reference into `assets`, so it is valid only as long as that
// object. A missing type throws, which fails the calling test.
const PageAsset& asset_of_type(const PageAssets& assets, std::string_view type) {
  for (const auto& a : assets.list()) {
    if (a.content_type == type) return a;
  }
  throw std::runtime_error("no asset of type " + std::string(type));
}

TEST(PageAssets, HoldsTheFourBuiltFilesEachUnpackingToTheBuiltBytes) {
  const auto& assets = PageAssets::embedded();
  // The page as the build made it, beside this test program.
  const auto page_dist = platform::test_data::build_folder() / "app" / "ui" / "dist";
  ASSERT_EQ(assets.list().size(), 4u);
  std::vector<std::string> types;
  for (const auto& a : assets.list()) {
    types.push_back(a.content_type);
    // Every stream declares a 22-bit window: WBITS is the first field of the stream.
    ASSERT_FALSE(a.stored.empty());
    // The low four bits are 1011: the lowest is set and the three above it hold 5, which gives a
    // window of 17 + 5 = 22 bits.
    EXPECT_EQ(a.stored[0] & 0x0F, 0x0B) << a.key;
    const auto unpacked = assets.get_asset(a.key);
    ASSERT_TRUE(unpacked) << a.key;
    // substr(1) drops the key's leading slash; with it the key would be an absolute path, and
    // joining would discard page_dist.
    EXPECT_EQ(*unpacked, read_file(page_dist / a.key.substr(1))) << a.key;
  }
  // This compares order as well as content, so the build's file table has to keep script,
  // stylesheet, HTML, picture.
  EXPECT_EQ(types, (std::vector<std::string>{"text/javascript", "text/css", "text/html", "image/png"}));
}

TEST(PageAssets, TheEntryNamesTheServedScriptAndStylesheetAndThePolicyHashesTheScript) {
  const auto& assets = PageAssets::embedded();
  const auto page = assets.serve("/index.html", kPolicy);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->content_type, "text/html");
  const auto& script = asset_of_type(assets, "text/javascript");
  const auto& style = asset_of_type(assets, "text/css");
  EXPECT_NE(page->body.find("<script type=\"module\" crossorigin src=\"" + script.key + "\"></script>"),
            std::string::npos);
  EXPECT_NE(page->body.find("<link rel=\"stylesheet\" crossorigin href=\"" + style.key + "\">"), std::string::npos);
  EXPECT_NE(page->body.find("<div id=\"app\"></div>"), std::string::npos);
  EXPECT_EQ(page->body.find("<script>"), std::string::npos) << "the entry must hold no inline script";

  const std::string hash = "'sha256-" + sha256_base64(*assets.get_asset(script.key)) + "'";
  // 53 is the opening quote and "sha256-" (8), the base64 digest (44) and the closing quote (1).
  EXPECT_EQ(hash.size(), 53u);
  EXPECT_EQ(assets.page_hashes("/index.html"), std::vector<std::string>{hash});
  // page_hashes does not look at its key, so even a page that is not stored gets the same list.
  EXPECT_EQ(assets.page_hashes("/other.html"), std::vector<std::string>{hash});
  EXPECT_EQ(page->policy, kPolicy + "; script-src 'self' " + hash);

  // Only HTML pages carry the policy.
  const auto served_script = assets.serve(script.key, kPolicy);
  ASSERT_TRUE(served_script);
  EXPECT_EQ(served_script->content_type, "text/javascript");
  EXPECT_EQ(served_script->policy, "");
  EXPECT_EQ(asset_of_type(assets, "image/png").key.rfind("/assets/128x128-", 0), 0u);
}

TEST(PageAssets, FindsNothingForKeysThatAreNotExactlyStored) {
  const auto& assets = PageAssets::embedded();
  // Keys are compared as whole strings: no slash is added, no fragment cut off, no ".." resolved
  // and "/" does not stand for the index page.
  for (const std::string key : {"index.html", "/Index.html", "/INDEX.HTML", "/index.html#about", "/", "",
                                "/assets/", "/../index.html", "//index.html"}) {
    EXPECT_FALSE(assets.get_asset(key)) << key;
    EXPECT_FALSE(assets.serve(key, kPolicy)) << key;
  }
}

TEST(PageAssets, AStreamThatDoesNotUnpackWholeServesNothing) {
  const auto& built = PageAssets::embedded().list();
  const auto& html = *std::ranges::find(built, std::string("text/html"), &PageAsset::content_type);
  // A flipped header byte asks for a window the decoder refuses, whatever the build's content.
  std::vector<unsigned char> flipped(html.stored.begin(), html.stored.end());
  flipped[0] = 0x11;
  // Without its last three bytes the stream runs out while the decoder still wants input. The copy
  // with an added byte below decodes to its end but leaves that byte over, which is refused too.
  std::vector<unsigned char> cut(html.stored.begin(), html.stored.end() - 3);
  std::vector<unsigned char> trailing(html.stored.begin(), html.stored.end());
  trailing.push_back(0);
  for (const auto* stored : {&flipped, &cut, &trailing}) {
    // The asset only views the damaged vector, which therefore has to outlive `broken`.
    PageAssets broken({{"/index.html", "text/html", *stored}}, {"'sha256-x'"});
    EXPECT_FALSE(broken.get_asset("/index.html"));
    EXPECT_FALSE(broken.serve("/index.html", kPolicy));
  }
}

TEST(PageAssets, UnpacksAFileLargerThanItsBuffers) {
  const auto& script = asset_of_type(PageAssets::embedded(), "text/javascript");
  // More than 4096 stored bytes force a second input window, and since the unpacked file is larger
  // still, the output takes more than one pass of the 4096-byte buffer as well.
  EXPECT_GT(script.stored.size(), 4096u);
  const auto unpacked = PageAssets::embedded().get_asset(script.key);
  ASSERT_TRUE(unpacked);
  EXPECT_GT(unpacked->size(), script.stored.size());
}

}  // namespace
}  // namespace lumbrel_app
