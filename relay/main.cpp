// lumbrel-relay: forwards QUIC packets between clients that cannot reach each
// other directly. See args.hpp for its command line.
#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "platform/encoding/hex.hpp"
#include "platform/log/log.hpp"
#include "platform/relay/url.hpp"
#include "relay/args.hpp"

namespace {

constexpr std::string_view log_target = "relay::main";

}  // namespace

int main(int argc, char** argv) {
  // The relay is a service: its comings and goings are the log's point.
  ::setenv("LUMBREL_LOG", "info", 0);
  (void)platform::log::install_default();

  std::vector<std::string> raw(argv + 1, argv + argc);
  auto args = relay::parse_args(raw);
  if (!args) {
    std::fprintf(stderr, "lumbrel-relay: %s\n%s", args.error().c_str(), relay::usage);
    return 2;
  }
  auto cred = args->cert_file ? platform::relay::ServerCredentials::from_files(*args->cert_file, args->key_file)
                              : platform::relay::ServerCredentials::self_signed(args->key_file);
  if (!cred) {
    std::fprintf(stderr, "lumbrel-relay: %s\n", cred.error().c_str());
    return 1;
  }

  // Signals are taken by sigwait below, never by a thread of the server.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  relay::RelayServerOptions options{args->listen, *cred, args->limits};
  auto server = relay::RelayServer::start(std::move(options));
  if (!server) {
    std::fprintf(stderr, "lumbrel-relay: %s\n", server.error().c_str());
    return 1;
  }
  const auto at = (*server)->local_endpoint();
  platform::relay::RelayUrl url;
  url.host = args->public_host ? *args->public_host : at.address().to_string();
  url.port = at.port();
  if (!args->cert_file) url.pin = cred->pin();
  LOG_INFO(log_target, "relay URL", {{"url", platform::relay::format_relay_url(url)}});

  int sig = 0;
  sigwait(&signals, &sig);
  LOG_INFO(log_target, "stopping", {{"signal", sig}});
  (*server)->stop();
  return 0;
}
