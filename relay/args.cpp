/*
 * Turns the relay's command line into an Args, or into a one-line message saying what is wrong.
 * parse_args walks the arguments as flag and value pairs and stops at the first bad one;
 * parse_listen handles the address, and number backs both the port and the limits. A limit whose
 * flag is absent keeps the default from RelayLimits. What must be present is checked after the
 * walk, so flags may come in any order.
 */
#include "relay/args.hpp"

#include <charconv>
#include <limits>

namespace relay {

namespace {

// Accepts decimal digits only, and the whole text must be used up: "12x", "-1", " 5" and a value
// too big for 64 bits all give nullopt.
std::optional<std::uint64_t> number(const std::string& text) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

}  // namespace

std::expected<asio::ip::tcp::endpoint, std::string> parse_listen(const std::string& text) {
  // The last colon is the split, since IPv6 addresses hold colons themselves: "[::]:8443" gives
  // "[::]" and "8443".
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::unexpected("--listen needs ADDR:PORT, got " + text);
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  asio::error_code ec;
  const auto addr = asio::ip::make_address(host, ec);
  if (ec) return std::unexpected("--listen: not an IP address: " + host);
  const auto port = number(text.substr(colon + 1));
  if (!port || *port > 65535) return std::unexpected("--listen: bad port in " + text);
  return asio::ip::tcp::endpoint(addr, static_cast<std::uint16_t>(*port));
}

std::expected<Args, std::string> parse_args(const std::vector<std::string>& args) {
  Args out;
  bool listen = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    // Every flag takes a value, so this runs before the name is looked at.
    if (i + 1 >= args.size()) return std::unexpected(flag + " needs a value");
    const std::string& value = args[++i];
    const auto count = [&]() -> std::expected<std::uint64_t, std::string> {
      auto n = number(value);
      if (!n || *n == 0) return std::unexpected(flag + " needs a number above 0, got " + value);
      return *n;
    };
    if (flag == "--listen") {
      auto at = parse_listen(value);
      if (!at) return std::unexpected(at.error());
      out.listen = *at;
      listen = true;
    } else if (flag == "--cert") {
      out.cert_file = value;
    } else if (flag == "--key") {
      out.key_file = value;
    } else if (flag == "--public-host") {
      out.public_host = value;
    } else if (flag == "--max-clients" || flag == "--max-clients-per-address" ||
               flag == "--max-handshakes-per-address" || flag == "--queue-bytes" ||
               flag == "--bytes-per-second" || flag == "--idle-timeout") {
      auto n = count();
      if (!n) return std::unexpected(n.error());
      if (flag == "--max-clients") out.limits.max_clients = *n;
      if (flag == "--max-clients-per-address") out.limits.max_clients_per_address = *n;
      if (flag == "--max-handshakes-per-address") out.limits.max_pending_per_address = *n;
      if (flag == "--queue-bytes") out.limits.queue_bytes = *n;
      if (flag == "--bytes-per-second") {
        out.limits.bytes_per_second = *n;
        // The burst follows the rate at a quarter second's worth, but not below 64 KiB: 1000000
        // gives 250000, while 100000 would give 25000 and gets 65536.
        out.limits.burst_bytes = std::max<std::uint64_t>(*n / 4, 64 * 1024);
      }
      if (flag == "--idle-timeout") out.limits.idle_timeout = std::chrono::seconds(*n);
    } else {
      return std::unexpected("unknown option " + flag);
    }
  }
  // A flag is kept because a default endpoint looks no different from one that was given.
  if (!listen) return std::unexpected(std::string("--listen is required"));
  if (out.key_file.empty()) return std::unexpected(std::string("--key is required"));
  return out;
}

}  // namespace relay
