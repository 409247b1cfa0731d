#include "platform/qr/qr.hpp"

#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace platform::qr {

namespace {

struct FreeCode {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

std::expected<Symbol, std::string> encode_level_l(std::string_view text) {
  errno = 0;
  std::unique_ptr<QRcode, FreeCode> code;
  if (text.find('\0') == std::string_view::npos) {
    // Version 0: the smallest that fits; the 8-bit hint lets the encoder mix
    // numeric and alphanumeric runs in where they are shorter.
    const std::string owned(text);
    code.reset(QRcode_encodeString(owned.c_str(), 0, QR_ECLEVEL_L, QR_MODE_8, 1));
  } else {
    // A text holding NUL bytes can only go as raw 8-bit data.
    code.reset(QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()),
                                 0, QR_ECLEVEL_L));
  }
  if (!code) {
    if (errno == ERANGE) return std::unexpected(std::string("data too long"));
    if (errno == 0) return std::unexpected(std::string("the text cannot be drawn as a QR code"));
    return std::unexpected(std::string(std::strerror(errno)));
  }
  Symbol s;
  s.width = static_cast<std::size_t>(code->width);
  s.modules.resize(s.width * s.width);
  for (std::size_t i = 0; i < s.modules.size(); ++i) s.modules[i] = (code->data[i] & 1) != 0;
  return s;
}

}  // namespace platform::qr
