// A sender for the two-process checks and the bench: serves the folder it is
// given on 127.0.0.1 over real QUIC (the owner fixture with the made store,
// which makes each file's blob from the file where it lies), prints its link
// on the first line, then publishes a new version of the folder for every
// line "next" on its standard input ("served N" answers), until that ends.
//
//   download_sender <folder> <work folder>
#include <cstdio>
#include <iostream>
#include <string>

#include "lumbrel-core/blocking/blocking.hpp"
#include "lumbrel-core/testing/owner/owner.hpp"
#include "lumbrel-core/testing/owner/reader.hpp"
#include "lumbrel-core/ticket/ticket.hpp"

namespace owner_fx = lumbrel_core::testing::owner;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: download_sender <folder> <work folder>\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  const std::filesystem::path work = argv[2];
  const auto coffer = owner_fx::new_owner_coffer(folder, work / "cache");
  std::uint64_t seq = 1;
  auto version = owner_fx::make_owner_version(coffer, folder.filename().string(), seq);

  platform::runtime::Runtime rt;
  rt.block_on([&]() -> asio::awaitable<void> {
    owner_fx::OwnerOptions options;
    options.made_store = true;
    auto owner = owner_fx::start_owner(coffer, owner_fx::loopback_quic_endpoint(rt), options);
    co_await owner_fx::serve_owner_version(owner, coffer, version);
    const auto link = lumbrel_core::ticket::encode_ticket(owner_fx::owner_ticket(coffer, owner.endpoint));
    std::cout << (link ? *link : std::string("no link")) << std::endl;
    for (;;) {
      auto read_line = [] {
        std::string line;
        return std::getline(std::cin, line) ? std::optional(line) : std::nullopt;
      };
      const auto line = co_await lumbrel_core::blocking::run_blocking(std::move(read_line));
      if (!line) break;
      if (*line != "next") continue;
      seq += 1;
      auto make = [&coffer, &folder, seq] {
        return owner_fx::make_owner_version(coffer, folder.filename().string(), seq);
      };
      version = co_await lumbrel_core::blocking::run_blocking(std::move(make));
      co_await owner_fx::serve_owner_version(owner, coffer, version);
      std::cout << "served " << seq << std::endl;
    }
    co_await lumbrel_core::transport::quay::publisher::publisher_stop(owner.publisher);
  }());
  return 0;
}
