/*
 * Routes accepted connections to handlers by ALPN and ends them in a fixed order. Builder::spawn
 * gives the endpoint its ALPN list, moves the handlers into a shared RouterState and starts
 * accept_loop, which spawns one serve task per connection. The state's mutex guards the shut flag
 * and the task handles, and it is not held across a co_await. Shutdown first ends the accept loop,
 * then the handlers, the endpoint and the connection tasks.
 */
#include "platform/net/router.hpp"

#include <map>
#include <mutex>

#include "platform/log/log.hpp"

namespace platform::net {

namespace {
constexpr std::string_view log_target = "platform::net::router";
}

namespace detail {

class RouterState : public std::enable_shared_from_this<RouterState> {
 public:
  RouterState(Endpoint ep, std::vector<std::pair<std::string, std::shared_ptr<AlpnProtocol>>> handlers,
              platform::runtime::Handle rt)
      : endpoint(std::move(ep)), handlers(std::move(handlers)), runtime(std::move(rt)) {}

  Endpoint endpoint;
  std::vector<std::pair<std::string, std::shared_ptr<AlpnProtocol>>> handlers;
  platform::runtime::Handle runtime;

  std::mutex mu;
  bool shut = false;
  platform::runtime::JoinHandle<void> accept_task;
  std::map<std::uint64_t, platform::runtime::JoinHandle<void>> conn_tasks;
  std::uint64_t next_task = 0;

  std::shared_ptr<AlpnProtocol> handler_for(const std::string& alpn) const {
    for (const auto& [a, h] : handlers) {
      if (a == alpn) return h;
    }
    return nullptr;
  }

  asio::awaitable<void> accept_loop() {
    // Keeps the state alive while the loop runs, even when no Router is left; serve gets a copy
    // for the same reason.
    auto self = shared_from_this();
    for (;;) {
      auto c = co_await endpoint.accept();
      if (!c) co_return;
      auto handler = handler_for(c->alpn());
      if (!handler) {  // the ALPN list changed under a handshake
        c->close(0, "");
        continue;
      }
      // The lock spans the shut check, the spawn and the insertion. A task that ends at once must
      // wait for it in serve, so it always finds its handle already in the map.
      std::lock_guard g(mu);
      if (shut) co_return;
      const std::uint64_t key = next_task++;
      conn_tasks.emplace(key, runtime.spawn(serve(self, handler, std::move(*c), key)));
    }
  }

  static asio::awaitable<void> serve(std::shared_ptr<RouterState> self, std::shared_ptr<AlpnProtocol> handler,
                                     Connection incoming, std::uint64_t key) {
    // Copied first, because the connection is moved into the handler while the log lines still
    // need its ALPN.
    const std::string alpn = incoming.alpn();
    auto conn = co_await handler->on_accepting(std::move(incoming));
    if (!conn) {
      LOG_DEBUG(log_target, "an incoming connection was not completed", {{"alpn", alpn}, {"error", conn.error()}});
    } else {
      auto r = co_await handler->accept(std::move(*conn));
      if (!r) LOG_WARN(log_target, "serving a connection failed", {{"alpn", alpn}, {"error", r.error()}});
    }
    std::lock_guard g(self->mu);
    // The task removes its own handle. When shutdown has already taken the map the key is not
    // found, and shutdown waits on the handle instead.
    if (auto it = self->conn_tasks.find(key); it != self->conn_tasks.end()) {
      it->second.detach();
      self->conn_tasks.erase(it);
    }
  }
};

}  // namespace detail

Router::Builder& Router::Builder::accept(std::string alpn, std::shared_ptr<AlpnProtocol> handler) {
  for (auto& [a, h] : handlers_) {
    if (a == alpn) {
      // The replacement keeps the old position: registering a, b and then a again leaves the order
      // a, b, which is also the order of shutdown.
      h = std::move(handler);
      return *this;
    }
  }
  handlers_.emplace_back(std::move(alpn), std::move(handler));
  return *this;
}

Router Router::Builder::spawn() { return spawn(platform::runtime::Handle::current()); }

Router Router::Builder::spawn(platform::runtime::Handle runtime) {
  std::vector<std::string> alpns;
  // The names are copied before handlers_ is moved into the state below.
  for (const auto& [a, h] : handlers_) alpns.push_back(a);
  endpoint_.set_alpns(std::move(alpns));
  auto state = std::make_shared<detail::RouterState>(endpoint_, std::move(handlers_), runtime);
  {
    std::lock_guard g(state->mu);
    state->accept_task = runtime.spawn(state->accept_loop());
  }
  return Router(std::move(state));
}

const Endpoint& Router::endpoint() const { return state_->endpoint; }

// Gives true as soon as shutdown has begun, while handlers and tasks may still be ending.
bool Router::is_shut_down() const {
  std::lock_guard g(state_->mu);
  return state_->shut;
}

asio::awaitable<void> Router::shutdown() const {
  // A local copy keeps the state alive across the waits, whatever happens to this Router.
  auto st = state_;
  platform::runtime::JoinHandle<void> accept_task;
  {
    std::lock_guard g(st->mu);
    // The first caller does the work; a later one returns at once, without waiting for the first
    // to finish.
    if (st->shut) co_return;
    st->shut = true;
    accept_task = std::move(st->accept_task);
  }
  st->endpoint.set_alpns({});
  accept_task.abort();
  // Only the accept loop adds connection tasks, so once it has ended the map can only shrink.
  if (accept_task.valid()) (void)co_await accept_task.wait();
  for (const auto& [alpn, handler] : st->handlers) co_await handler->shutdown();
  st->endpoint.close();
  std::map<std::uint64_t, platform::runtime::JoinHandle<void>> tasks;
  {
    // The handles are taken out under the lock but awaited without it, because each serve task
    // needs the same mutex to finish.
    std::lock_guard g(st->mu);
    tasks = std::move(st->conn_tasks);
    st->conn_tasks.clear();
  }
  // All tasks are aborted before the first wait, so they wind down together and not one after
  // another.
  for (auto& [key, t] : tasks) t.abort();
  for (auto& [key, t] : tasks) {
    if (t.valid()) (void)co_await t.wait();
  }
}

}  // namespace platform::net
