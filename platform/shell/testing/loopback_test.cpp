// The network the programs of a test run in, and the check of their sockets.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/shell/testing/child.hpp"
#include "platform/shell/testing/loopback.hpp"

namespace platform::shell::testing {
namespace {

// Gives each case its own inode, runs all rows through the check at once, and expects exactly the
// rows marked `off`, in the exact wording of the report.
TEST(LoopbackCheck, FindsTheSocketsOfTheProcessThatAreNotOnLoopback) {
  // Lines as the kernel prints them on this (little-endian) machine.
  const std::string heading =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  // The inode is the tenth field; the check ignores what follows it.
  auto line = [](int inode, const std::string& local, const std::string& remote) {
    return "   0: " + local + " " + remote + " 07 00000000:00000000 00:00000000 00000000     0        0 " +
           std::to_string(inode) + " 2 0000000000000000 0\n";
  };
  struct Case {
    std::string what, local, remote;
    bool off;
  };
  const std::vector<Case> v4 = {
      {"127.0.0.1, unconnected", "0100007F:1F90", "00000000:0000", false},
      {"every address, unconnected", "00000000:1F90", "00000000:0000", false},
      {"127.0.0.1 to 127.0.0.1", "0100007F:1F90", "0100007F:A000", false},
      {"127.0.0.2, also loopback", "0200007F:1F90", "00000000:0000", false},
      {"10.0.0.5 (eth0)", "0500000A:1F90", "00000000:0000", true},
      {"sent to 192.168.1.20", "00000000:1F90", "1401A8C0:01BB", true},
  };
  // Each 32-bit word is reversed by itself: "01000000" at the end gives the final bytes 00 00 00
  // 01, and "FFFF0000" gives 00 00 FF FF, the marker of a mapped address.
  const std::vector<Case> v6 = {
      {"::1", "00000000000000000000000001000000:1F90", "00000000000000000000000000000000:0000", false},
      {"::", "00000000000000000000000000000000:1F90", "00000000000000000000000000000000:0000", false},
      {"::ffff:127.0.0.1", "0000000000000000FFFF00000100007F:1F90", "00000000000000000000000000000000:0000", false},
      {"fe80::1", "000080FE000000000000000001000000:1F90", "00000000000000000000000000000000:0000", true},
      {"sent to ::ffff:10.0.0.5", "00000000000000000000000001000000:1F90", "0000000000000000FFFF00000500000A:0050",
       true},
  };
  // The table's name only goes into the reported line; the length of the address decides how it is
  // read. One name of each kind is therefore enough.
  for (const auto& [table, cases] : {std::pair{"udp", v4}, std::pair{"tcp6", v6}}) {
    std::string text = heading;
    std::set<unsigned long> ours;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      text += line(static_cast<int>(100 + i), cases[i].local, cases[i].remote);
      ours.insert(100 + i);
    }
    // Another process's socket off loopback is not this one's.
    text += line(999, "0500000A:0016", "00000000:0000");
    const auto found = off_loopback_sockets(table, text, ours);
    for (const auto& c : cases) {
      const std::string expected = std::string(table) + " socket " + c.local + " -> " + c.remote;
      // The pairs of addresses differ within each table, so an exact line can be counted once or
      // not at all.
      EXPECT_EQ(std::count(found.begin(), found.end(), expected), c.off ? 1 : 0) << c.what;
    }
    // The total catches lines that match no case, such as one for the foreign inode 999.
    EXPECT_EQ(found.size(), static_cast<std::size_t>(std::count_if(cases.begin(), cases.end(),
                                                                   [](const Case& c) { return c.off; })));
  }
}

// A test's own network counts as its own, and nothing beside it does.
TEST(LoopbackCheck, AcceptsTheAddressesOfTheTestsOwnNetworksOnly) {
  // A shorter heading will do, because the first line is dropped whatever it says.
  const std::string heading = "  sl  local_address rem_address   st\n";
  auto line = [](int inode, const std::string& local, const std::string& remote) {
    return "   0: " + local + " " + remote + " 07 00000000:00000000 00:00000000 00000000     0        0 " +
           std::to_string(inode) + " 2 0000000000000000 0\n";
  };
  // value() throws when a network does not parse, which fails the test here instead of leaving an
  // empty list.
  const std::vector<OwnNetwork> own = {OwnNetwork::parse("192.168.58.0/24").value(),
                                       OwnNetwork::parse("11.58.0.0/24").value()};
  struct Case {
    std::string what, local, remote;
    bool off;
  };
  // The third byte decides for the /24 networks: in "023AA8C0" it is 3A, or 58, and in "023BA8C0"
  // it is 3B, or 59. The last case shows that one end inside an own network does not excuse the
  // other.
  const std::vector<Case> cases = {
      {"192.168.58.2 to 11.58.0.10", "023AA8C0:1F90", "0A003A0B:1F91", false},
      {"every address to 11.58.0.1", "00000000:1F90", "01003A0B:1F91", false},
      {"192.168.59.2, next door", "023BA8C0:1F90", "00000000:0000", true},
      {"192.168.58.2 to 11.58.1.10", "023AA8C0:1F90", "0A013A0B:1F91", true},
  };
  std::string text = heading;
  std::set<unsigned long> ours;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    text += line(static_cast<int>(100 + i), cases[i].local, cases[i].remote);
    ours.insert(100 + i);
  }
  const auto found = off_loopback_sockets("udp", text, ours, own);
  for (const auto& c : cases) {
    const std::string expected = "udp socket " + c.local + " -> " + c.remote;
    EXPECT_EQ(std::count(found.begin(), found.end(), expected), c.off ? 1 : 0) << c.what;
  }
  const auto mapped = std::vector<unsigned char>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 58, 9};
  EXPECT_TRUE(own[0].contains(mapped));
  EXPECT_TRUE(OwnNetwork::parse("fd58::/64").value().contains(
      {0xfd, 0x58, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  // In turn: no slash, a prefix over 32, a prefix over 128, no address, and an empty prefix.
  for (const char* bad : {"192.168.58.0", "192.168.58.0/33", "fd58::/129", "x/8", "10.0.0.0/"}) {
    EXPECT_FALSE(OwnNetwork::parse(bad)) << bad;
  }
}

// The link's text names the namespace by its inode number, so two processes share a network when
// their texts are equal.
std::string network_of(const std::string& pid) {
  return std::filesystem::read_symlink("/proc/" + pid + "/ns/net").string();
}

// Needs the namespace made before main, so it stops at once with the reason when that failed. The
// listener's port must be read before the dialler can be started with it.
TEST(LoopbackNetwork, TheChildrenOfATestShareOneNetworkWithOnlyLoopbackAndReachEachOther) {
  ASSERT_EQ(loopback_network_failure(), std::nullopt);
  // A listener on every address, and a dialler that finds it on 127.0.0.1
  // and finds no road beyond the machine.
  ChildOptions listen;
  // Port 0 lets the kernel choose a free one, so parallel runs do not collide. The output is
  // compared as JSON, hence the quotes inside the printed strings. The final recv keeps the
  // process and its connection open while the checks look at them.
  listen.argv = {"/usr/bin/env", "python3", "-c",
                 "import socket\n"
                 "s = socket.socket()\n"
                 "s.bind(('0.0.0.0', 0))\n"
                 "s.listen()\n"
                 "print(s.getsockname()[1], flush=True)\n"
                 "c, _ = s.accept()\n"
                 "print('\"accepted\"', flush=True)\n"
                 "c.recv(1)\n"};
  Child listener(listen);
  const auto port = listener.next();
  ASSERT_TRUE(port && port->is_number());

  ChildOptions dial;
  dial.argv = {"/usr/bin/env", "python3", "-c",
               "import socket, sys\n"
               "c = socket.create_connection(('127.0.0.1', int(sys.argv[1])))\n"
               "print('\"connected\"', flush=True)\n"
               "try:\n"
               "    socket.create_connection(('192.0.2.1', 9), timeout=10)\n"
               "    print('\"reached beyond\"', flush=True)\n"
               "except OSError as e:\n"
               "    print(e.errno, flush=True)\n"
               "sys.stdin.read()\n",
               std::to_string(port->get<int>())};
  Child dialler(dial);
  EXPECT_EQ(dialler.next(), Json("connected"));
  EXPECT_EQ(dialler.next(), Json(ENETUNREACH));
  EXPECT_EQ(listener.next(), Json("accepted"));

  // The test program itself is the reference: it entered the namespace, and its children inherit
  // it.
  const std::string ours = network_of(std::to_string(::getpid()));
  EXPECT_EQ(network_of(std::to_string(listener.pid())), ours);
  EXPECT_EQ(network_of(std::to_string(dialler.pid())), ours);
  // Both ends of the connection and the listener are on loopback; the
  // network has only `lo`.
  listener.check_loopback();
  dialler.check_loopback();
  // A process that has ended would also give an empty list, so these two lines mean something only
  // while both children still wait in their last read.
  EXPECT_EQ(listener.off_loopback(), std::vector<std::string>{});
  EXPECT_EQ(dialler.off_loopback(), std::vector<std::string>{});
  std::ifstream dev("/proc/self/net/dev");
  std::string all((std::istreambuf_iterator<char>(dev)), std::istreambuf_iterator<char>());
  EXPECT_NE(all.find(" lo:"), std::string::npos) << all;
  // The heading lines of this table hold no colon and each interface line has one after its name,
  // so a single colon means a single interface.
  EXPECT_EQ(std::count(all.begin(), all.end(), ':'), 1) << all;
}

}  // namespace
}  // namespace platform::shell::testing
