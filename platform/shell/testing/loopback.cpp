/*
 * Moves the test program into its own network namespace during static initialisation, and reports
 * what of a running process lies outside loopback. The first job runs once, to initialise the
 * global `failure`, which loopback_network_failure() hands out. For the second, off_loopback()
 * collects a process's interface names and socket inodes from /proc, and off_loopback_sockets()
 * picks the rows with those inodes out of each socket table. Both addresses of a row are decoded
 * to network-order bytes and must be loopback, all zero or inside an OwnNetwork; a row that cannot
 * be decoded is reported.
 */
#include "platform/shell/testing/loopback.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace platform::shell::testing {

namespace {

std::optional<std::string> enter_loopback_network() {
  // Reads errno, so it must be called straight after the step that failed.
  const auto refused = [](const char* step) {
    return std::optional<std::string>(std::string("the programs a test starts need a network of their own with only "
                                                  "loopback (run the tests as root): ") +
                                      step + ": " + std::strerror(errno));
  };
  if (::unshare(CLONE_NEWNET) != 0) return refused("unshare");
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return refused("socket");
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  // The current flags are read first, so that setting IFF_UP leaves the others as they were.
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  // The message is built before close(), which could overwrite the errno it reports.
  auto failure = up ? std::nullopt : refused("setting lo up");
  ::close(fd);
  return failure;
}

// Made while the program is still one thread: a namespace entered later
// would hold only the thread that entered it.
const std::optional<std::string> failure = enter_loopback_network();

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// An address as the socket tables print it ("0100007F:1F90"; IPv6 as four
// 32-bit words, each in the machine's byte order), in network byte order;
// nullopt when it cannot be read.
std::optional<std::vector<unsigned char>> address_bytes(std::string_view text) {
  const auto colon = text.find(':');
  // Eight hex digits are one 32-bit word (IPv4) and 32 are four (IPv6). With the colon at one of
  // these places, the word loop below never reads past it.
  if (colon == std::string_view::npos || (colon != 8 && colon != 32)) return std::nullopt;
  std::vector<unsigned char> bytes;
  for (std::size_t word = 0; word < colon; word += 8) {
    std::uint32_t value = 0;
    for (std::size_t i = word; i < word + 8; ++i) {
      const int d = hex_digit(text[i]);
      if (d < 0) return std::nullopt;
      value = value << 4 | static_cast<std::uint32_t>(d);
    }
    std::array<unsigned char, 4> part{};
    // Copying the word as it lies in memory undoes the kernel's printing. On a little-endian
    // machine "0100007F" becomes the value 0x0100007F, whose bytes in memory are 7F 00 00 01,
    // which is 127.0.0.1.
    std::memcpy(part.data(), &value, 4);
    bytes.insert(bytes.end(), part.begin(), part.end());
  }
  return bytes;
}

// Loopback, or no address at all (a socket bound to every address of a
// network that has only loopback, or one not connected).
bool loopback_or_unset(const std::vector<unsigned char>& a) {
  const bool v6 = a.size() == 16;
  // An IPv4-mapped address keeps its IPv4 part in bytes 12 to 15, so the test at the end serves
  // both lengths.
  const std::size_t v4_at = v6 ? 12 : 0;
  if (v6) {
    bool zero_prefix = true;
    for (std::size_t i = 0; i < 10; ++i) zero_prefix = zero_prefix && a[i] == 0;
    if (!zero_prefix) return false;
    const bool mapped = a[10] == 0xff && a[11] == 0xff;
    if (!mapped) {
      // Of the IPv6 addresses that are not mapped, just :: and ::1 pass, told apart by the last
      // byte.
      if (a[10] != 0 || a[11] != 0 || a[12] != 0 || a[13] != 0 || a[14] != 0) return false;
      return a[15] == 0 || a[15] == 1;
    }
  }
  if (a[v4_at] == 127) return true;
  return a[v4_at] == 0 && a[v4_at + 1] == 0 && a[v4_at + 2] == 0 && a[v4_at + 3] == 0;
}

bool in_own(const std::vector<unsigned char>& a, const std::vector<OwnNetwork>& own) {
  for (const auto& n : own) {
    if (n.contains(a)) return true;
  }
  return false;
}

}  // namespace

std::optional<OwnNetwork> OwnNetwork::parse(std::string_view cidr) {
  const auto slash = cidr.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string address(cidr.substr(0, slash));
  OwnNetwork n;
  std::array<unsigned char, 16> raw{};
  if (::inet_pton(AF_INET, address.c_str(), raw.data()) == 1) {
    n.bytes.assign(raw.begin(), raw.begin() + 4);
  } else if (::inet_pton(AF_INET6, address.c_str(), raw.data()) == 1) {
    n.bytes.assign(raw.begin(), raw.end());
  } else {
    return std::nullopt;
  }
  const std::string prefix(cidr.substr(slash + 1));
  char* end = nullptr;
  const long p = std::strtol(prefix.c_str(), &end, 10);
  if (prefix.empty() || *end != '\0' || p < 0 || p > static_cast<long>(n.bytes.size() * 8)) return std::nullopt;
  n.prefix = static_cast<int>(p);
  return n;
}

bool OwnNetwork::contains(const std::vector<unsigned char>& given) const {
  std::vector<unsigned char> a = given;
  const bool mapped = a.size() == 16 && std::all_of(a.begin(), a.begin() + 10, [](unsigned char b) { return b == 0; }) &&
                      a[10] == 0xff && a[11] == 0xff;
  // A mapped address is shortened only for an IPv4 network; against an IPv6 network all its 16
  // bytes are compared.
  if (mapped && bytes.size() == 4) a.erase(a.begin(), a.begin() + 12);
  if (a.size() != bytes.size()) return false;
  // Compares from the highest bit of each byte. A prefix of 24 checks the first three bytes, a
  // prefix of 0 checks nothing and accepts any address of the same length. Host bits set in
  // `bytes` do not matter.
  for (int bit = 0; bit < prefix; ++bit) {
    const int mask = 0x80 >> (bit % 8);
    if ((a[bit / 8] & mask) != (bytes[bit / 8] & mask)) return false;
  }
  return true;
}

const std::optional<std::string>& loopback_network_failure() { return failure; }

std::vector<std::string> off_loopback_sockets(std::string_view table, std::string_view text,
                                              const std::set<unsigned long>& inodes,
                                              const std::vector<OwnNetwork>& own) {
  std::vector<std::string> found;
  std::istringstream lines{std::string(text)};
  std::string line;
  std::getline(lines, line);  // the heading
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    // The inode is the tenth field, counting "tx:rx" and "tr:when" as one each. Shorter rows are
    // skipped.
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
      continue;
    }
    if (!inodes.contains(inode)) continue;
    const auto l = address_bytes(local);
    const auto r = address_bytes(remote);
    const auto ours = [&](const std::vector<unsigned char>& a) { return loopback_or_unset(a) || in_own(a, own); };
    // A row whose address could not be decoded falls through and is reported, so an unknown format
    // shows up instead of passing.
    if (l && r && ours(*l) && ours(*r)) continue;
    found.push_back(std::string(table) + " socket " + local + " -> " + remote);
  }
  return found;
}

std::vector<std::string> off_loopback(int pid, const std::vector<OwnNetwork>& own) {
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  std::vector<std::string> found;
  // The network's interfaces: two heading lines, then "name: counters".
  std::istringstream dev(read_file(proc / "net" / "dev"));
  std::string line;
  for (int n = 0; std::getline(dev, line); ++n) {
    const auto colon = line.find(':');
    if (n < 2 || colon == std::string::npos) continue;
    const auto start = line.find_first_not_of(' ');
    const std::string name = line.substr(start, colon - start);
    // Once the test names networks of its own, other interfaces are expected and only the socket
    // addresses are judged.
    if (name != "lo" && own.empty()) found.push_back("an interface other than lo: " + name);
  }
  std::set<unsigned long> inodes;
  std::error_code ec;
  // The process may end while its descriptors are read: what is gone is skipped.
  for (std::filesystem::directory_iterator fd(proc / "fd", ec), end; !ec && fd != end; fd.increment(ec)) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(fd->path(), link_ec).string();
    // A socket's link reads "socket:[12345]". The number starts at index 8, and stoul stops at the
    // bracket.
    if (!link_ec && target.starts_with("socket:[")) inodes.insert(std::stoul(target.substr(8)));
  }
  // The tables below list the sockets of the whole namespace, so without inodes no row could
  // belong to this process.
  if (inodes.empty()) return found;
  for (const char* table : {"tcp", "tcp6", "udp", "udp6"}) {
    for (auto& s : off_loopback_sockets(table, read_file(proc / "net" / table), inodes, own)) {
      found.push_back(std::move(s));
    }
  }
  return found;
}

}  // namespace platform::shell::testing
