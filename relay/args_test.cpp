/*
 * Checks parse_args from both sides: command lines it must accept, with the fields they fill, and
 * ones it must refuse. No relay is started; only the parsed result is looked at.
 */
#include "relay/args.hpp"

#include <gtest/gtest.h>

namespace relay {
namespace {

TEST(RelayArgs, ReadsTheCommandLine) {
  auto a = parse_args({"--listen", "[::]:8443", "--cert", "c.pem", "--key", "k.pem", "--max-clients-per-address",
                       "4", "--bytes-per-second", "1000000", "--idle-timeout", "30"});
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->listen, asio::ip::tcp::endpoint(asio::ip::make_address("::"), 8443));
  EXPECT_EQ(a->cert_file, "c.pem");
  EXPECT_EQ(a->key_file, "k.pem");
  EXPECT_EQ(a->limits.max_clients_per_address, 4u);
  EXPECT_EQ(a->limits.bytes_per_second, 1'000'000u);
  EXPECT_EQ(a->limits.idle_timeout, std::chrono::seconds(30));

  // Port 0 is valid and the flags come in the other order. Without --cert the field stays unset,
  // which is how main chooses a self-signed certificate.
  auto self = parse_args({"--key", "k.pem", "--listen", "127.0.0.1:0"});
  ASSERT_TRUE(self) << self.error();
  EXPECT_FALSE(self->cert_file);
}

TEST(RelayArgs, RefusesWhatItCannotUse) {
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"--listen", "127.0.0.1:443"},                       // no key
      {"--key", "k.pem"},                                  // nowhere to listen
      {"--listen", "relay.example:443", "--key", "k"},     // a name, not an address
      {"--listen", "127.0.0.1:70000", "--key", "k"},
      {"--listen", "127.0.0.1", "--key", "k"},
      {"--listen", "127.0.0.1:1", "--key", "k", "--max-clients", "0"},
      {"--listen", "127.0.0.1:1", "--key", "k", "--queue-bytes", "x"},
      {"--listen", "127.0.0.1:1", "--key", "k", "--colour", "red"},
      {"--listen", "127.0.0.1:1", "--key"},
  };
  // Only the refusal is checked, not its message, so a new row should have a single fault or it
  // may pass for another reason.
  for (const auto& args : bad) EXPECT_FALSE(parse_args(args)) << ::testing::PrintToString(args);
}

}  // namespace
}  // namespace relay
