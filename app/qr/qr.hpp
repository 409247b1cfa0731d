// The QR code of a link as the window draws it: the module grid with its
// quiet zone, the SVG text beside the link, and the picture copied to the
// clipboard (8 × 8 pixels a module, opaque black on white).
//
// Pure functions; thread-safe.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/services.hpp"

namespace lumbrel_app::qr {

// Rows top first, each a row of cells, true for dark. The symbol lies at
// row 4, column 4 inside 4 light modules on every side.
using QrModules = std::vector<std::vector<bool>>;

inline constexpr std::size_t quiet_zone = 4;
inline constexpr std::size_t pixels_per_module = 8;

// Level L; the encoder's sentence when the text does not fit a QR code.
std::expected<QrModules, std::string> make_qr_code(std::string_view text);

// One line: a white square over the whole grid, then one unit square per
// dark module, row by row, each row left to right.
std::string qr_svg(const QrModules& grid);

// RGBA, 8 × 8 pixels per module, dark (0, 0, 0, 255), light (255, 255, 255, 255).
platform::shell::RgbaImage qr_picture(const QrModules& grid);

}  // namespace lumbrel_app::qr
