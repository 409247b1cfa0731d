/*
 * Turns a ReaderReport into a flat byte string and back. Encoding appends the fields in a fixed
 * order to one vector and checks nothing, so range checks on the way out are left to the caller.
 * Decoding walks the same order through a Reader, a cursor over borrowed bytes, and gives up with
 * nullopt at the first field that is missing or out of range. The two functions must change
 * together, since no field names or offsets are written.
 */
#include "lumbrel-core/report/report_bytes.hpp"

#include <string>

#include "platform/error/overloaded.hpp"
#include "platform/unicode/utf8.hpp"

namespace lumbrel_core::report {

namespace {

using store::ComputerKind;
using store::ReportState;
using store::WaitReason;

// The low seven bits go first, with the top bit set while more follow: 300 gives 0xAC, then 300 >>
// 7 = 2 gives 0x02. Zero still writes one byte.
void put_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::optional<std::uint8_t> byte() {
    if (at_ >= bytes_.size()) return std::nullopt;
    return bytes_[at_++];
  }
  // A varint whose value fits in `bits` bits.
  std::optional<std::uint64_t> varint(unsigned bits) {
    std::uint64_t value = 0;
    // Ten rounds at most, with shifts 0 to 63. In the tenth only one bit of room is left, so a
    // part above 1 is refused. The shift > 0 test below avoids an undefined shift by 64.
    for (unsigned shift = 0; shift < 64; shift += 7) {
      auto b = byte();
      if (!b) return std::nullopt;
      const std::uint64_t part = *b & 0x7F;
      if (shift > 0 && (part >> (64 - shift)) != 0) return std::nullopt;  // past 64 bits
      value |= part << shift;
      if ((*b & 0x80) == 0) {
        if (bits < 64 && value >> bits != 0) return std::nullopt;
        return value;
      }
    }
    return std::nullopt;  // more than ten bytes
  }
  std::optional<std::span<const std::uint8_t>> take(std::uint64_t n) {
    // at_ never passes the size, so this subtraction cannot wrap, whereas at_ + n could for a huge
    // n.
    if (n > bytes_.size() - at_) return std::nullopt;
    auto out = bytes_.subspan(at_, static_cast<std::size_t>(n));
    at_ += static_cast<std::size_t>(n);
    return out;
  }
  bool at_end() const { return at_ == bytes_.size(); }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

}  // namespace

std::vector<std::uint8_t> encode_report(const ReaderReport& report) {
  std::vector<std::uint8_t> out;
  put_varint(out, report.counter);
  put_varint(out, report.seq);
  std::visit(platform::error::overloaded{
                 [&](const ReportState::Downloading& d) {
                   put_varint(out, 0);
                   out.push_back(d.percent);
                 },
                 [&](const ReportState::UpToDate&) { put_varint(out, 1); },
                 [&](const ReportState::Waiting& w) {
                   put_varint(out, 2);
                   // The enumerator's number goes out as it is, so renumbering WaitReason would
                   // change the format.
                   put_varint(out, static_cast<std::uint64_t>(w.reason));
                 },
                 [&](const ReportState::Paused&) { put_varint(out, 3); },
                 [&](const ReportState::Forgotten&) { put_varint(out, 4); },
             },
             report.state.value);
  out.push_back(report.everything ? 1 : 0);
  put_varint(out, static_cast<std::uint64_t>(report.kind));
  // An empty name and no name stay apart: 0x01 0x00 against a lone 0x00.
  if (report.name) {
    out.push_back(1);
    put_varint(out, report.name->size());
    out.insert(out.end(), report.name->begin(), report.name->end());
  } else {
    out.push_back(0);
  }
  return out;
}

std::optional<ReaderReport> decode_report(std::span<const std::uint8_t> bytes) {
  Reader in(bytes);
  ReaderReport report;
  auto counter = in.varint(64);
  if (!counter) return std::nullopt;
  auto seq = in.varint(64);
  if (!seq) return std::nullopt;
  report.counter = *counter;
  report.seq = *seq;

  auto state = in.varint(32);
  if (!state) return std::nullopt;
  switch (*state) {
    case 0: {
      auto percent = in.byte();
      if (!percent) return std::nullopt;
      report.state.value = ReportState::Downloading{*percent};
      break;
    }
    case 1: report.state.value = ReportState::UpToDate{}; break;
    case 2: {
      auto reason = in.varint(32);
      // Checked before the cast, so that no WaitReason outside 0 to 3 is made.
      if (!reason || *reason > 3) return std::nullopt;
      report.state.value = ReportState::Waiting{static_cast<WaitReason>(*reason)};
      break;
    }
    case 3: report.state.value = ReportState::Paused{}; break;
    case 4: report.state.value = ReportState::Forgotten{}; break;
    default: return std::nullopt;
  }

  auto everything = in.byte();
  if (!everything || *everything > 1) return std::nullopt;
  report.everything = *everything == 1;
  auto kind = in.varint(32);
  if (!kind || *kind > 3) return std::nullopt;
  report.kind = static_cast<ComputerKind>(*kind);

  auto tag = in.byte();
  if (!tag || *tag > 1) return std::nullopt;
  if (*tag == 1) {
    auto len = in.varint(64);
    if (!len) return std::nullopt;
    // The length is compared with the bytes left before the string is allocated, so a huge length
    // is refused cheaply.
    auto text = in.take(*len);
    if (!text) return std::nullopt;
    std::string name(text->begin(), text->end());
    if (!platform::unicode::is_valid_utf8(name)) return std::nullopt;
    report.name = std::move(name);
  }
  if (!in.at_end()) return std::nullopt;
  return report;
}

}  // namespace lumbrel_core::report
