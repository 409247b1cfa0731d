// The port a coffer is served on, kept across starts: the kept file read
// without trusting it, the same port listened on after a stop (so a link
// made before still reaches the coffer), and a fresh port, then kept, when
// another socket holds the old one.
#include "app/serving/mod/port.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "app/serving/mod/fetch_test_util.hpp"
#include "app/serving/mod/link_ports_test_util.hpp"
#include "app/serving/mod/serve_fixture_test_util.hpp"
#include "platform/log/testing/capture.hpp"

namespace lumbrel_app::serving {
namespace {

namespace fs = std::filesystem;
using serving::testing::fetch_everything;
using serving::testing::link_ports;
using serving::testing::ServeFixture;
using serving::testing::write_file;

TEST(KeptPort, OnlyAPortInDecimalDigitsIsTaken) {
  platform::fs::testing::TempDir dir;
  EXPECT_EQ(read_kept_port(dir.path()), std::nullopt);  // none kept yet
  const struct {
    std::string text;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"40123\n", 40123}, {"40123", 40123}, {"1\n", 1},     {"65535\n", 65535}, {"0\n", std::nullopt},
      {"65536\n", std::nullopt}, {"-1\n", std::nullopt},   {"+80\n", std::nullopt}, {" 80\n", std::nullopt},
      {"80 \n", std::nullopt},   {"8o\n", std::nullopt},   {"", std::nullopt},      {"\n", std::nullopt},
      {"80\n\n", std::nullopt},  {"123456\n", std::nullopt}, {"99999999999999999999\n", std::nullopt},
      {std::string("80\0", 3), std::nullopt},
  };
  for (const auto& c : cases) {
    std::ofstream(dir.path() / kept_port_name, std::ios::binary | std::ios::trunc) << c.text;
    EXPECT_EQ(read_kept_port(dir.path()), c.port) << '"' << c.text << '"';
  }
  // A link at the name is not followed.
  fs::remove(dir.path() / kept_port_name);
  std::ofstream(dir.path() / "elsewhere") << "40123\n";
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / kept_port_name);
  EXPECT_EQ(read_kept_port(dir.path()), std::nullopt);

  fs::remove(dir.path() / kept_port_name);
  ASSERT_TRUE(keep_port(dir.path(), 40123));
  EXPECT_EQ(read_kept_port(dir.path()), 40123);
  ASSERT_TRUE(keep_port(dir.path(), 51000));
  EXPECT_EQ(read_kept_port(dir.path()), 51000);
}

// The link of a served coffer; a failed test when none came.
std::string served_link(const state::RunningSharing& sharing) {
  auto link = sharing.link();
  EXPECT_TRUE(link);
  return link.value_or("");
}

TEST(ServePort, AStartAgainListensOnTheKeptPortAndAnEarlierLinkReachesIt) {
  // On 127.0.0.1, and on every interface with both families.
  for (const bool every_interface : {false, true}) {
    SCOPED_TRACE(every_interface ? "every interface" : "127.0.0.1");
    ServeFixture s;
    write_file(s.root() / "a.txt", 13);
    const fs::path cache = coffer_cache_folder(s.f.data_dir, s.id());
    auto options = s.options();
    if (every_interface) options.bind_addrs.clear();
    s.f.run([&]() -> asio::awaitable<void> {
      auto first = co_await s.serve(options);
      CO_ASSERT(first);
      const std::string link = served_link(**first);
      const auto ports = link_ports(link);
      CO_ASSERT(ports.size() == 1u);
      const std::uint16_t port = *ports.begin();
      EXPECT_EQ(read_kept_port(cache), port);
      co_await (*first)->stop();

      auto again = co_await s.serve(options);
      CO_ASSERT(again);
      EXPECT_EQ(link_ports(served_link(**again)), ports);
      EXPECT_EQ(read_kept_port(cache), port);
      if (!every_interface) {
        std::uint64_t seq = 0;
        co_await fetch_everything(s.f.dir / "reader", link, s.latest_manifest(), &seq);
        EXPECT_GE(seq, 1u);
      }
      co_await (*again)->stop();
    }());
  }
}

TEST(ServePort, APortTakenByAnotherSocketGivesAFreshPortWhichIsKept) {
  ServeFixture s;
  write_file(s.root() / "a.txt", 13);
  const fs::path cache = coffer_cache_folder(s.f.data_dir, s.id());
  fs::create_directories(cache);
  platform::log::testing::CaptureLog log("lumbrel_app=info");
  s.f.run([&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    std::optional<asio::ip::udp::socket> holder;
    holder.emplace(executor, platform::net::SocketAddr(asio::ip::address_v4::loopback(), 0));
    const std::uint16_t taken = holder->local_endpoint().port();
    EXPECT_TRUE(keep_port(cache, taken));

    auto served = co_await s.serve(s.options());
    CO_ASSERT(served);
    const std::string link = served_link(**served);
    const auto ports = link_ports(link);
    CO_ASSERT(ports.size() == 1u);
    const std::uint16_t fresh = *ports.begin();
    EXPECT_NE(fresh, taken);
    EXPECT_EQ(read_kept_port(cache), fresh);
    EXPECT_TRUE(log.contains("the coffer's earlier port cannot be listened on; serving on a new one"));
    std::uint64_t seq = 0;
    co_await fetch_everything(s.f.dir / "reader", link, s.latest_manifest(), &seq);
    EXPECT_GE(seq, 1u);
    co_await (*served)->stop();

    // The fresh port is the one served on next, though the old one is free.
    holder.reset();
    auto again = co_await s.serve(s.options());
    CO_ASSERT(again);
    EXPECT_EQ(link_ports(served_link(**again)), ports);
    co_await (*again)->stop();
  }());
}

}  // namespace
}  // namespace lumbrel_app::serving
