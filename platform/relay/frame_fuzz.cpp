// libFuzzer entry: the frame reader must never crash, read out of bounds or
// hold more than one frame and one input beyond what it handed out.
#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>

#include "platform/relay/frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  platform::relay::FrameReader reader;
  // The first byte picks how the input is cut, as reads off a socket would.
  const std::size_t step = size == 0 ? 1 : data[0] % 64 + 1;
  for (std::size_t at = 0; at < size; at += step) {
    const std::size_t n = std::min(step, size - at);
    reader.append({data + at, n});
    for (;;) {
      auto m = reader.next();
      if (!m) return 0;
      if (!*m) break;
      auto again = platform::relay::encode(**m);
      assert(again.size() <= platform::relay::wire::frame_header_len + platform::relay::wire::max_payload_len);
    }
    assert(reader.buffered() < platform::relay::wire::frame_header_len + platform::relay::wire::max_payload_len);
  }
  return 0;
}
