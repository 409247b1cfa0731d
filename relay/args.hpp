// The relay program's command line.
//
//   lumbrel-relay --listen ADDR:PORT (--cert FILE --key FILE | --key FILE)
//                 [--public-host NAME] [--max-clients N] [--max-clients-per-address N]
//                 [--max-handshakes-per-address N] [--queue-bytes N] [--bytes-per-second N]
//                 [--idle-timeout SECONDS]
//
// With --cert the operator's certificate is used; with --key alone the relay
// signs its own certificate over that key (made when the file is absent), and
// the URL it prints carries the pin clients check.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "relay/server.hpp"

namespace relay {

struct Args {
  asio::ip::tcp::endpoint listen;
  std::optional<std::string> cert_file;
  std::string key_file;
  std::optional<std::string> public_host;
  RelayLimits limits;
};

inline constexpr const char* usage =
    "usage: lumbrel-relay --listen ADDR:PORT (--cert FILE --key FILE | --key FILE)\n"
    "                     [--public-host NAME] [--max-clients N] [--max-clients-per-address N]\n"
    "                     [--max-handshakes-per-address N] [--queue-bytes N] [--bytes-per-second N]\n"
    "                     [--idle-timeout SECONDS]\n";

// The arguments after the program name, or what is wrong with them.
std::expected<Args, std::string> parse_args(const std::vector<std::string>& args);

// ADDR:PORT with ADDR an IPv4 address or a bracketed IPv6 address.
std::expected<asio::ip::tcp::endpoint, std::string> parse_listen(const std::string& text);

}  // namespace relay
