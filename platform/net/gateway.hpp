// The home router's two port-mapping protocols, as blocking calls: NAT-PMP to the default
// gateway (libnatpmp) and UPnP IGD found by SSDP discovery (libminiupnpc).
//
// Every call here blocks (sockets with timeouts, HTTP to the router, reading the routing
// table): call them on the blocking pool only. A gateway object is used by one thread at a
// time; moving it between threads is fine.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/net/addr.hpp"

namespace platform::net::detail {

// A UDP mapping the gateway granted: the outside socket address and how long it lasts
// (zero: until deleted).
struct Lease {
  SocketAddr outside;
  std::chrono::seconds lifetime{0};
};

class NatPmpGateway {
 public:
  // The default gateway as the routing table names it; nullopt when there is none.
  static std::optional<NatPmpGateway> find();
  NatPmpGateway(NatPmpGateway&&) noexcept;
  NatPmpGateway& operator=(NatPmpGateway&&) noexcept;
  ~NatPmpGateway();

  // Asks for `port` (the same outside port when the gateway allows) for `lifetime`; nullopt
  // when no answer came within `bound` or the gateway refused.
  std::optional<Lease> map(std::uint16_t port, std::uint16_t outside_port, std::chrono::seconds lifetime,
                           std::chrono::milliseconds bound);
  // Deletes the mapping of `port`; sends the request and waits at most `bound` for the answer.
  void unmap(std::uint16_t port, std::chrono::milliseconds bound);
  std::string address() const;

 private:
  struct State;
  explicit NatPmpGateway(std::unique_ptr<State> st);
  std::unique_ptr<State> st_;
};

class UpnpGateway {
 public:
  // The first Internet gateway device that answers discovery within `bound`. One that calls
  // its outside link not connected is taken too: some report that while they map well.
  static std::optional<UpnpGateway> discover(std::chrono::milliseconds bound);
  UpnpGateway(UpnpGateway&&) noexcept;
  UpnpGateway& operator=(UpnpGateway&&) noexcept;
  ~UpnpGateway();

  std::optional<Lease> map(std::uint16_t port, std::uint16_t outside_port, std::chrono::seconds lifetime);
  void unmap(std::uint16_t outside_port);
  std::string address() const;

 private:
  struct State;
  explicit UpnpGateway(std::unique_ptr<State> st);
  std::unique_ptr<State> st_;
};

// A UDP pinhole the gateway's IPv6 firewall opened: packets from anywhere to `inside` pass.
struct Pinhole {
  SocketAddr inside;
  std::string id;  // the gateway's name for it
  std::chrono::seconds lifetime{0};
};

// A gateway's IPv6 firewall, as the pinhole's keeper uses it (blocking calls).
class Firewall6 {
 public:
  virtual ~Firewall6() = default;
  // This machine's address as the gateway sees it: the one a pinhole is for.
  virtual asio::ip::address_v6 own_address() const = 0;
  virtual std::optional<Pinhole> open(std::uint16_t port, std::chrono::seconds lifetime) = 0;
  // Extends the pinhole's lease; false when the gateway no longer has it.
  virtual bool renew(const Pinhole& pinhole, std::chrono::seconds lifetime) = 0;
  virtual void close(const Pinhole& pinhole) = 0;
};

// UPnP IGD's IPv6 firewall control, found by discovery over IPv6, so that the control
// requests come from this machine's IPv6 address: a gateway opens pinholes only for the
// address that asks.
class UpnpFirewall6 final : public Firewall6 {
 public:
  // The first Internet gateway device that answers IPv6 discovery within `bound`, offers
  // IPv6 firewall control and lets pinholes in.
  static std::optional<UpnpFirewall6> discover(std::chrono::milliseconds bound);
  UpnpFirewall6(UpnpFirewall6&&) noexcept;
  UpnpFirewall6& operator=(UpnpFirewall6&&) noexcept;
  ~UpnpFirewall6() override;

  asio::ip::address_v6 own_address() const override;
  std::optional<Pinhole> open(std::uint16_t port, std::chrono::seconds lifetime) override;
  bool renew(const Pinhole& pinhole, std::chrono::seconds lifetime) override;
  void close(const Pinhole& pinhole) override;

 private:
  struct State;
  explicit UpnpFirewall6(std::unique_ptr<State> st);
  std::unique_ptr<State> st_;
};

}  // namespace platform::net::detail
