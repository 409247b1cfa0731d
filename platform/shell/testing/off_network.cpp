// Says what of a running process is off loopback and off the networks named: for a test
// written in another language that built a network of its own.
//
//   off_network PID [CIDR...]   prints one line per socket found; exits 1 when there is one
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/shell/testing/loopback.hpp"

int main(int argc, char** argv) {
  using platform::shell::testing::OwnNetwork;
  if (argc < 2) {
    std::fprintf(stderr, "usage: off_network PID [CIDR...]\n");
    return 2;
  }
  std::vector<OwnNetwork> own;
  for (int i = 2; i < argc; ++i) {
    auto n = OwnNetwork::parse(argv[i]);
    if (!n) {
      std::fprintf(stderr, "off_network: not a network: %s\n", argv[i]);
      return 2;
    }
    own.push_back(*n);
  }
  const auto found = platform::shell::testing::off_loopback(std::atoi(argv[1]), own);
  for (const auto& line : found) std::printf("%s\n", line.c_str());
  return found.empty() ? 0 : 1;
}
