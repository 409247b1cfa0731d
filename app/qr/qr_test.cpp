/*
 * Checks the QR drawing from the grid outwards: a short text's grid, SVG and picture are compared
 * with known cells, strings and pixels, then a full link's picture is read back with ZBar. The
 * last test checks that the encoder's error text comes through unchanged.
 */
#include "app/qr/qr.hpp"

#include <gtest/gtest.h>
#include <zbar.h>

#include "lumbrel-core/ticket/ticket.hpp"
#include "platform/crypto/random.hpp"

namespace lumbrel_app::qr {
namespace {

// What a scanner reads off the picture (grey levels from the red channel).
std::vector<std::string> scan(const platform::shell::RgbaImage& image) {
  using namespace zbar;
  std::vector<unsigned char> grey(image.width * image.height);
  // One channel is enough, since each pixel is black or white and its red, green and blue are
  // equal.
  for (std::size_t i = 0; i < grey.size(); ++i) grey[i] = image.pixels[4 * i];
  zbar_image_scanner_t* scanner = zbar_image_scanner_create();
  // ZBAR_NONE applies the setting to every kind of code, so it must come before the line that
  // turns QR codes on; the other way round nothing would be read.
  zbar_image_scanner_set_config(scanner, ZBAR_NONE, ZBAR_CFG_ENABLE, 0);
  zbar_image_scanner_set_config(scanner, ZBAR_QRCODE, ZBAR_CFG_ENABLE, 1);
  zbar_image_t* zimage = zbar_image_create();
  zbar_image_set_format(zimage, zbar_fourcc('Y', '8', '0', '0'));
  zbar_image_set_size(zimage, image.width, image.height);
  // With no cleanup handler the bytes stay owned by grey, which must outlive zimage; it does, as
  // zimage is destroyed before the function returns.
  zbar_image_set_data(zimage, grey.data(), grey.size(), nullptr);
  std::vector<std::string> found;
  if (zbar_scan_image(scanner, zimage) > 0) {
    for (const zbar_symbol_t* s = zbar_image_first_symbol(zimage); s; s = zbar_symbol_next(s)) {
      // Copied out because the symbol's data goes away with the image. The explicit length keeps
      // the copy from stopping at a zero byte.
      found.emplace_back(zbar_symbol_get_data(s), zbar_symbol_get_data_length(s));
    }
  }
  zbar_image_destroy(zimage);
  zbar_image_scanner_destroy(scanner);
  return found;
}

TEST(QrDrawing, VersionOneSymbolAsGridSvgAndPicture) {
  auto grid = make_qr_code("hello");
  ASSERT_TRUE(grid) << grid.error();
  // The smallest QR symbol is 21 modules wide, and 21 + 2 * 4 = 29.
  ASSERT_EQ(grid->size(), 29u);
  for (std::size_t i = 0; i < 29; ++i) {
    ASSERT_EQ((*grid)[i].size(), 29u);
    // Indices 0 to 3 and 25 to 28 are the quiet zone; the symbol takes 4 to 24. Swapping i and q
    // covers the columns and the rows in one pass.
    for (std::size_t q : {0u, 1u, 2u, 3u, 25u, 26u, 27u, 28u}) {
      EXPECT_FALSE((*grid)[i][q]);
      EXPECT_FALSE((*grid)[q][i]);
    }
  }
  EXPECT_EQ(make_qr_code("hello").value(), *grid);

  const std::string svg = qr_svg(*grid);
  // The path begins with the dark top edge of the upper left finder pattern, at column 4 and then
  // column 5 of row 4.
  const std::string head =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 29 29\" shape-rendering=\"crispEdges\">"
      "<rect width=\"29\" height=\"29\" fill=\"#fff\"/><path d=\"M4 4h1v1h-1zM5 4h1v1h-1z";
  EXPECT_EQ(svg.substr(0, head.size()), head);
  EXPECT_TRUE(svg.ends_with("h1v1h-1z\" fill=\"#000\"/></svg>"));
  EXPECT_EQ(svg.find('\n'), std::string::npos);
  // A module on row 5, column 7: written with the column first.
  QrModules one(29, std::vector<bool>(29, false));
  one[5][7] = true;
  EXPECT_EQ(qr_svg(one),
            "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 29 29\" shape-rendering=\"crispEdges\">"
            "<rect width=\"29\" height=\"29\" fill=\"#fff\"/><path d=\"M7 5h1v1h-1z\" fill=\"#000\"/></svg>");

  const auto picture = qr_picture(*grid);
  // 29 modules of 8 pixels make 232.
  ASSERT_EQ(picture.width, 232u);
  ASSERT_EQ(picture.height, 232u);
  ASSERT_EQ(picture.pixels.size(), 4u * 232 * 232);
  const auto px = [&](std::size_t c, std::size_t r) {
    const auto* p = &picture.pixels[4 * (r * 232 + c)];
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  for (std::size_t i = 0; i < 232; ++i) {
    // The margin is 4 * 8 = 32 pixels wide, so 0 and 31 are the outer and inner lines of one side,
    // 200 and 231 those of the other.
    for (std::size_t m : {0u, 31u, 200u, 231u}) {
      EXPECT_EQ(px(i, m), (std::array<int, 4>{255, 255, 255, 255}));
      EXPECT_EQ(px(m, i), (std::array<int, 4>{255, 255, 255, 255}));
    }
  }
  // Pixels 32 to 39 are the symbol's first module; its two opposite corners must both be dark.
  EXPECT_EQ(px(32, 32), (std::array<int, 4>{0, 0, 0, 255}));
  EXPECT_EQ(px(39, 39), (std::array<int, 4>{0, 0, 0, 255}));
  for (std::size_t i = 3; i < picture.pixels.size(); i += 4) ASSERT_EQ(picture.pixels[i], 255);
}

TEST(QrDrawing, ARealLinksPictureScansBackToTheLink) {
  lumbrel_core::ticket::Ticket t;
  t.coffer_id = lumbrel_core::CofferId(platform::crypto::random_array<32>());
  t.owner_node_id = platform::crypto::random_array<32>();
  t.seq = 7;
  t.key = platform::crypto::random_secret<32>();
  t.hints.push_back(lumbrel_core::ticket::address_hint::Ipv4{{127, 0, 0, 1}, 4433});
  const std::string link = lumbrel_core::ticket::encode_ticket(t).value();
  auto grid = make_qr_code(link);
  ASSERT_TRUE(grid) << grid.error();
  // A real link needs a larger symbol than "hello", so the scan also covers a larger grid.
  EXPECT_GT(grid->size(), 29u);
  EXPECT_EQ(scan(qr_picture(*grid)), std::vector<std::string>{link});
}

TEST(QrDrawing, TooMuchTextIsTheEncodersSentence) {
  // Even the largest QR code holds no more than 2953 bytes at level L.
  auto grid = make_qr_code(std::string(8000, 'x'));
  ASSERT_FALSE(grid);
  EXPECT_EQ(grid.error(), "data too long");
}

}  // namespace
}  // namespace lumbrel_app::qr
