// The plaintext form of a reader's report, in this order, nothing after:
//
//   counter    unsigned LEB128 varint (u64)
//   seq        unsigned LEB128 varint (u64)
//   state      varint (u32): 0 downloading, 1 up to date, 2 waiting, 3 paused, 4 forgotten
//   percent    one raw byte, downloading only
//   reason     varint (u32), waiting only: 0 sender away, 1 no room, 2 folder missing, 3 other
//   everything one byte, 0x00 or 0x01
//   kind       varint (u32): 0 macos, 1 windows, 2 linux, 3 other
//   name       0x00 when absent; else 0x01, the UTF-8 length as varint (u64), the bytes
//
// Thread-safe: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "lumbrel-core/store/rows.hpp"

namespace lumbrel_core::report {

using store::ReaderReport;

std::vector<std::uint8_t> encode_report(const ReaderReport& report);

// The report, or nullopt when the bytes are cut short, hold a number out of
// range or a varint too long for its type, a name that is not UTF-8, or bytes
// after the name. Does not judge the percent or the name's rule.
std::optional<ReaderReport> decode_report(std::span<const std::uint8_t> bytes);

}  // namespace lumbrel_core::report
