/*
 * Turns text into a grid of dark and light modules and draws that grid as SVG text or as an RGBA
 * picture. make_qr_code puts the quiet zone into the grid itself, so both drawings get their
 * margin from it and add none of their own.
 */
#include "app/qr/qr.hpp"

#include <algorithm>

#include "platform/qr/qr.hpp"

namespace lumbrel_app::qr {

std::expected<QrModules, std::string> make_qr_code(std::string_view text) {
  auto symbol = platform::qr::encode_level_l(text);
  if (!symbol) return std::unexpected(std::move(symbol.error()));
  const std::size_t w = symbol->width;
  // A symbol 21 modules wide gives 21 + 2 * 4 = 29 cells a side. All start light, so the border
  // needs no writing of its own.
  QrModules rows(w + 2 * quiet_zone, std::vector<bool>(w + 2 * quiet_zone, false));
  // The encoder's modules are one flat run, row after row: with w = 21, i = 22 is row 1, column 1
  // and lands in cell [5][5].
  for (std::size_t i = 0; i < w * w; ++i) rows[i / w + quiet_zone][i % w + quiet_zone] = symbol->modules[i];
  return rows;
}

std::string qr_svg(const QrModules& grid) {
  const std::string n = std::to_string(grid.size());
  std::string path;
  for (std::size_t y = 0; y < grid.size(); ++y) {
    for (std::size_t x = 0; x < grid[y].size(); ++x) {
      if (!grid[y][x]) continue;
      path += 'M';
      path += std::to_string(x);
      path += ' ';
      path += std::to_string(y);
      path += "h1v1h-1z";
    }
  }
  std::string svg;
  svg.reserve(path.size() + 200);
  svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + n + " " + n +
         "\" shape-rendering=\"crispEdges\">";
  svg += "<rect width=\"" + n + "\" height=\"" + n + "\" fill=\"#fff\"/>";
  svg += "<path d=\"";
  svg += path;
  svg += "\" fill=\"#000\"/></svg>";
  return svg;
}

platform::shell::RgbaImage qr_picture(const QrModules& grid) {
  const std::size_t side = grid.size() * pixels_per_module;
  platform::shell::RgbaImage image;
  image.width = static_cast<std::uint32_t>(side);
  image.height = static_cast<std::uint32_t>(side);
  image.pixels.assign(4 * side * side, 255);  // light and opaque; dark pixels get their colour below
  for (std::size_t r = 0; r < side; ++r) {
    // Integer division spreads a module over 8 pixels: pixel rows 8 to 15 all read grid row 1.
    const auto& row = grid[r / pixels_per_module];
    std::uint8_t* out = image.pixels.data() + 4 * side * r;
    for (std::size_t c = 0; c < side; ++c) {
      // Three bytes only, so the alpha byte keeps its 255.
      if (row[c / pixels_per_module]) std::fill_n(out + 4 * c, 3, std::uint8_t{0});
    }
  }
  return image;
}

}  // namespace lumbrel_app::qr
