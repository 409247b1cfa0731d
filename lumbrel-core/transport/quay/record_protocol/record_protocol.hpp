// The answering side of the record protocol "lumbrel/record/1": a reader
// asks with the 32-byte coffer id; the owner answers 0 and the 137-byte
// signed record, the single byte 1 (not this coffer, or not exactly 32
// bytes) or the single byte 2 (no version signed yet), then waits at most
// 10 seconds for the reader's close. The exchange up to the answer gets 10
// seconds too, so a reader that sends nothing holds nothing for long.
//
// Thread-safe: exchanges only read the record slot, each under its reader
// lock for one copy, so an answer never mixes two records.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "lumbrel-core/base/coffer_id.hpp"
#include "lumbrel-core/transport/quay/publisher/publisher.hpp"
#include "lumbrel-core/transport/quay/report_protocol/peers_that_read.hpp"
#include "platform/net/router.hpp"

namespace lumbrel_core::transport::quay::record_protocol {

inline constexpr std::string_view record_alpn = "lumbrel/record/1";
inline constexpr std::size_t record_request_length = 32;
inline constexpr std::size_t record_answer_limit = 138;

enum class RecordAnswer : std::uint8_t { RecordFollows = 0, NotShared = 1, NoRecordYet = 2 };

class RecordServer final : public platform::net::AlpnProtocol {
 public:
  // Each peer answered with the record is noted in `readers` when given.
  RecordServer(CofferId coffer_id, std::shared_ptr<publisher::RecordSlot> record,
               std::shared_ptr<report_protocol::PeersThatRead> readers = nullptr)
      : coffer_id_(coffer_id), record_(std::move(record)), readers_(std::move(readers)) {}
  // "RecordServer { coffer_id: .., record: .. }"
  std::string debug() const override;
  asio::awaitable<std::expected<void, platform::net::AcceptError>> accept(platform::net::Connection connection) override;

  const CofferId& coffer_id() const { return coffer_id_; }
  publisher::RecordSlot& record() const { return *record_; }
  report_protocol::PeersThatRead* readers() const { return readers_.get(); }

 private:
  CofferId coffer_id_;
  std::shared_ptr<publisher::RecordSlot> record_;
  std::shared_ptr<report_protocol::PeersThatRead> readers_;
};

std::vector<std::uint8_t> record_answer(const RecordServer& server, std::span<const std::uint8_t> request);

asio::awaitable<std::expected<void, platform::net::AcceptError>> record_server_accept(
    const RecordServer& server, platform::net::Connection connection);

}  // namespace lumbrel_core::transport::quay::record_protocol
