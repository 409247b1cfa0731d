// Router: hands each connection a peer makes to the handler of its ALPN.
//
// A handler implements `AlpnProtocol`: finishing the incoming handshake (`on_accepting`; by
// default the connection as it came), serving one connection (`accept`, run as a task of
// its own per connection, all at once), and shutting down. The router tells the endpoint
// which ALPNs it accepts, so a peer asking for another one fails its handshake.
//
// `Router` is a cheap, copyable handle, safe from any thread. Shutting it down stops
// accepting, shuts every handler down in the order they were registered, closes the endpoint
// (and with it every connection), and waits until every connection's task has ended.
#pragma once

#include <asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/error/error.hpp"
#include "platform/net/connection.hpp"
#include "platform/net/endpoint.hpp"
#include "platform/runtime/runtime.hpp"

namespace platform::net {

// A handler's failure to serve a connection; the router reports it in the log.
class AcceptError final : public platform::error::Error {
 public:
  explicit AcceptError(std::shared_ptr<const platform::error::Error> cause) : cause_(std::move(cause)) {}
  template <class E>
  static AcceptError from(E error) {
    return AcceptError(std::make_shared<E>(std::move(error)));
  }
  const platform::error::Error& cause() const { return *cause_; }
  std::string message() const override { return cause_->message(); }
  std::string debug() const override { return cause_->debug(); }
  const platform::error::Error* source() const override { return cause_->source(); }

 private:
  std::shared_ptr<const platform::error::Error> cause_;
};

class AlpnProtocol {
 public:
  virtual ~AlpnProtocol() = default;
  // The handler's debug form.
  virtual std::string debug() const = 0;
  // Completes the incoming handshake and gives the connection to serve.
  virtual asio::awaitable<std::expected<Connection, ConnectionError>> on_accepting(Connection incoming) {
    co_return incoming;
  }
  // Serves one connection to its end.
  virtual asio::awaitable<std::expected<void, AcceptError>> accept(Connection connection) = 0;
  // The router is shutting down.
  virtual asio::awaitable<void> shutdown() { co_return; }

 protected:
  AlpnProtocol() = default;
  AlpnProtocol(const AlpnProtocol&) = default;
  AlpnProtocol& operator=(const AlpnProtocol&) = default;
};

namespace detail {
class RouterState;
}

class Router {
 public:
  class Builder {
   public:
    explicit Builder(Endpoint endpoint) : endpoint_(std::move(endpoint)) {}
    // Registers `handler` for `alpn`; a later registration of the same ALPN replaces it.
    Builder& accept(std::string alpn, std::shared_ptr<AlpnProtocol> handler);
    // Starts routing on `runtime` (by default, the runtime of the calling thread).
    Router spawn(platform::runtime::Handle runtime);
    Router spawn();

   private:
    Endpoint endpoint_;
    std::vector<std::pair<std::string, std::shared_ptr<AlpnProtocol>>> handlers_;
  };

  static Builder builder(Endpoint endpoint) { return Builder(std::move(endpoint)); }

  const Endpoint& endpoint() const;
  asio::awaitable<void> shutdown() const;
  bool is_shut_down() const;

 private:
  explicit Router(std::shared_ptr<detail::RouterState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::RouterState> state_;
};

}  // namespace platform::net
