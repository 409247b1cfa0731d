/*
 * Asks the local router to let UDP traffic in from outside, through NAT-PMP or UPnP port mappings
 * for IPv4 and UPnP firewall pinholes for IPv6. find() or discover() comes first and gives a
 * gateway only when its library state is usable; map() or open() then returns what was obtained,
 * which the caller needs for renewing and removing it. The calls block their thread while they
 * wait for the router. Failures come back as nullopt or false without a reason, and removals
 * ignore the result.
 */
#include "platform/net/gateway.hpp"

#include <arpa/inet.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>
#include <natpmp.h>
#include <poll.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace platform::net::detail {

namespace {

using Clock = std::chrono::steady_clock;

// UPnP's "ConflictInMappingEntry" and "OnlyPermanentLeasesSupported".
constexpr int upnp_conflict = 718;
constexpr int upnp_only_permanent = 725;
constexpr const char* mapping_description = "Lumbrel";

// The error_code overload turns malformed text from a router into nullopt where the other overload
// would throw.
std::optional<asio::ip::address> parse_address(const char* text) {
  std::error_code ec;
  auto a = asio::ip::make_address(text, ec);
  if (ec) return std::nullopt;
  return a;
}

}  // namespace

// ---- NAT-PMP ----

struct NatPmpGateway::State {
  natpmp_t p{};
  ~State() { closenatpmp(&p); }

  // The answer to the pending request, or a negative libnatpmp code once `deadline` passed
  // or the library gave up.
  int answer(natpmpresp_t& r, Clock::time_point deadline) {
    for (;;) {
      // The library resends an unanswered request from inside this call, so the loop has to come
      // back here for each resend as well as for each packet.
      const int rc = readnatpmpresponseorretry(&p, &r);
      if (rc != NATPMP_TRYAGAIN) return rc;
      // Less than a whole millisecond counts as expired. This also keeps `wait_ms` at 1 or more,
      // which std::clamp below needs for its upper bound.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return NATPMP_ERR_NOGATEWAYSUPPORT;
      timeval tv{};
      long wait_ms = left.count();
      if (getnatpmprequesttimeout(&p, &tv) == 0) {
        // Sleeps until the next resend is due, but not past the deadline. With 2000 ms left and a
        // resend due in 250 ms, poll waits 250 ms; an overdue resend gives 1 ms, so poll does not
        // get a negative, endless timeout.
        wait_ms = std::clamp<long>(tv.tv_sec * 1000 + tv.tv_usec / 1000, 1, wait_ms);
      }
      pollfd pfd{p.s, POLLIN, 0};
      (void)::poll(&pfd, 1, static_cast<int>(wait_ms));
    }
  }
};

// The special members are defined here because unique_ptr needs the complete State to delete it. A
// moved-from gateway holds null, and its methods must not be called.
NatPmpGateway::NatPmpGateway(std::unique_ptr<State> st) : st_(std::move(st)) {}
NatPmpGateway::NatPmpGateway(NatPmpGateway&&) noexcept = default;
NatPmpGateway& NatPmpGateway::operator=(NatPmpGateway&&) noexcept = default;
NatPmpGateway::~NatPmpGateway() = default;

std::optional<NatPmpGateway> NatPmpGateway::find() {
  auto st = std::make_unique<State>();
  // With no gateway forced, the library takes the system's default one. Nothing is sent yet, so
  // success does not show that the router speaks NAT-PMP; map() finds that out.
  if (initnatpmp(&st->p, 0, 0) < 0) {
    st->p.s = -1;
    return std::nullopt;
  }
  return NatPmpGateway(std::move(st));
}

std::optional<Lease> NatPmpGateway::map(std::uint16_t port, std::uint16_t outside_port, std::chrono::seconds lifetime,
                                        std::chrono::milliseconds bound) {
  // One deadline covers both exchanges, so a slow address reply leaves less time for the mapping.
  const auto deadline = Clock::now() + bound;
  natpmpresp_t r{};
  if (sendpublicaddressrequest(&st_->p) < 0) return std::nullopt;
  if (st_->answer(r, deadline) < 0 || r.type != NATPMP_RESPTYPE_PUBLICADDRESS) return std::nullopt;
  asio::ip::address_v4::bytes_type b;
  // Both sides hold the address in network byte order, so the bytes are copied without swapping.
  std::memcpy(b.data(), &r.pnu.publicaddress.addr, 4);
  const asio::ip::address_v4 outside(b);
  if (sendnewportmappingrequest(&st_->p, NATPMP_PROTOCOL_UDP, port, outside_port,
                                static_cast<std::uint32_t>(lifetime.count())) < 0) {
    return std::nullopt;
  }
  if (st_->answer(r, deadline) < 0 || r.type != NATPMP_RESPTYPE_UDPPORTMAPPING) return std::nullopt;
  if (r.pnu.newportmapping.mappedpublicport == 0 || outside.is_unspecified()) return std::nullopt;
  // Reports the port and lifetime the router granted, which may differ from those requested.
  return Lease{SocketAddr(outside, r.pnu.newportmapping.mappedpublicport),
               std::chrono::seconds(r.pnu.newportmapping.lifetime)};
}

// Identifies the mapping by its inside port, whereas UpnpGateway::unmap() takes the outside one.
void NatPmpGateway::unmap(std::uint16_t port, std::chrono::milliseconds bound) {
  // A lifetime of zero deletes the mapping.
  if (sendnewportmappingrequest(&st_->p, NATPMP_PROTOCOL_UDP, port, 0, 0) < 0) return;
  natpmpresp_t r{};
  (void)st_->answer(r, Clock::now() + bound);
}

std::string NatPmpGateway::address() const {
  in_addr a{};
  a.s_addr = st_->p.gateway;
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

// ---- UPnP IGD ----

struct UpnpGateway::State {
  // Starts zeroed so that the destructor can free the URLs even if the search never filled them
  // in.
  UPNPUrls urls{};
  IGDdatas data{};
  char lan[64] = {};
  ~State() { FreeUPNPUrls(&urls); }
};

UpnpGateway::UpnpGateway(std::unique_ptr<State> st) : st_(std::move(st)) {}
UpnpGateway::UpnpGateway(UpnpGateway&&) noexcept = default;
UpnpGateway& UpnpGateway::operator=(UpnpGateway&&) noexcept = default;
UpnpGateway::~UpnpGateway() = default;

std::optional<UpnpGateway> UpnpGateway::discover(std::chrono::milliseconds bound) {
  // One search for either version of the device: a search per type would multiply the wait.
  static const char* const types[] = {"urn:schemas-upnp-org:device:InternetGatewayDevice:1", nullptr};
  int error = 0;
  UPNPDev* devices = upnpDiscoverDevices(types, static_cast<int>(bound.count()), nullptr, nullptr,
                                         UPNP_LOCAL_PORT_ANY, 0, 2, &error, 0);
  if (devices == nullptr) return std::nullopt;
  auto st = std::make_unique<State>();
  const int found = UPNP_GetValidIGD(devices, &st->urls, &st->data, st->lan, sizeof st->lan);
  // The list can go at once, as the URLs and service data have been copied into `st`.
  freeUPNPDevlist(devices);
  if (found != 1 && found != 2) return std::nullopt;
  return UpnpGateway(std::move(st));
}

std::optional<Lease> UpnpGateway::map(std::uint16_t port, std::uint16_t outside_port, std::chrono::seconds lifetime) {
  const auto* control = st_->urls.controlURL;
  const auto* service = st_->data.first.servicetype;
  char outside_text[40] = {};
  if (UPNP_GetExternalIPAddress(control, service, outside_text) != UPNPCOMMAND_SUCCESS) return std::nullopt;
  const auto outside = parse_address(outside_text);
  if (!outside || !outside->is_v4() || outside->is_unspecified()) return std::nullopt;
  const std::string in = std::to_string(port);
  std::string ext = std::to_string(outside_port);
  std::string lease = std::to_string(lifetime.count());
  int rc = UPNP_AddPortMapping(control, service, ext.c_str(), in.c_str(), st_->lan, mapping_description, "UDP",
                               nullptr, lease.c_str());
  // Such a router refuses timed leases, so the request is repeated with lease "0". A request for
  // 3600 s then returns a Lease of 0 s, meaning permanent. This comes before the conflict check,
  // so a conflict on the second try is still handled.
  if (rc == upnp_only_permanent) {
    lease.assign(1, '0');
    rc = UPNP_AddPortMapping(control, service, ext.c_str(), in.c_str(), st_->lan, mapping_description, "UDP",
                             nullptr, lease.c_str());
  }
  if (rc == upnp_conflict) {
    // The port is another device's: let the gateway pick one.
    char reserved[8] = {};
    rc = UPNP_AddAnyPortMapping(control, service, ext.c_str(), in.c_str(), st_->lan, mapping_description, "UDP",
                                nullptr, lease.c_str(), reserved);
    if (rc == UPNPCOMMAND_SUCCESS) ext = reserved;
  }
  if (rc != UPNPCOMMAND_SUCCESS) return std::nullopt;
  // `ext` now holds the router's choice if there was a conflict. Its text is checked before
  // narrowing, since 65536 would otherwise wrap to port 0.
  const int granted = std::atoi(ext.c_str());
  if (granted <= 0 || granted > 65535) return std::nullopt;
  return Lease{SocketAddr(*outside, static_cast<std::uint16_t>(granted)), std::chrono::seconds(std::atoi(lease.c_str()))};
}

// Pass the port from the Lease, not the one requested: if 4000 was taken and 4001 granted, 4001
// must be deleted.
void UpnpGateway::unmap(std::uint16_t outside_port) {
  const std::string ext = std::to_string(outside_port);
  (void)UPNP_DeletePortMapping(st_->urls.controlURL, st_->data.first.servicetype, ext.c_str(), "UDP", nullptr);
}

// A std::string must not be built from a null pointer, hence the fallback.
std::string UpnpGateway::address() const { return st_->urls.controlURL ? st_->urls.controlURL : ""; }

// ---- UPnP IGD, IPv6 firewall ----

struct UpnpFirewall6::State {
  UPNPUrls urls{};
  IGDdatas data{};
  asio::ip::address_v6 own;
  ~State() { FreeUPNPUrls(&urls); }
  const char* control() const { return urls.controlURL_6FC; }
  const char* service() const { return data.IPv6FC.servicetype; }
};

UpnpFirewall6::UpnpFirewall6(std::unique_ptr<State> st) : st_(std::move(st)) {}
UpnpFirewall6::UpnpFirewall6(UpnpFirewall6&&) noexcept = default;
UpnpFirewall6& UpnpFirewall6::operator=(UpnpFirewall6&&) noexcept = default;
UpnpFirewall6::~UpnpFirewall6() = default;

std::optional<UpnpFirewall6> UpnpFirewall6::discover(std::chrono::milliseconds bound) {
  // Only the second version of the device has the firewall control.
  static const char* const types[] = {"urn:schemas-upnp-org:device:InternetGatewayDevice:2", nullptr};
  int error = 0;
  UPNPDev* devices = upnpDiscoverDevices(types, static_cast<int>(bound.count()), nullptr, nullptr,
                                         UPNP_LOCAL_PORT_ANY, 1, 2, &error, 0);
  if (devices == nullptr) return std::nullopt;
  auto st = std::make_unique<State>();
  char lan[64] = {};
  const int found = UPNP_GetValidIGD(devices, &st->urls, &st->data, lan, sizeof lan);
  freeUPNPDevlist(devices);
  if (found != 1 && found != 2) return std::nullopt;
  // `lan` is this host's address as used towards the router. Pinholes are opened for it, so it
  // must be IPv6.
  const auto own = parse_address(lan);
  if (!own || !own->is_v6() || st->control() == nullptr || st->control()[0] == '\0' || st->service()[0] == '\0') {
    return std::nullopt;
  }
  st->own = own->to_v6();
  int enabled = 0;
  int inbound = 0;
  if (UPNP_GetFirewallStatus(st->control(), st->service(), &enabled, &inbound) != UPNPCOMMAND_SUCCESS) {
    return std::nullopt;
  }
  // A firewall that is off needs no pinhole; one that lets none in cannot give one.
  if (!enabled || !inbound) return std::nullopt;
  return UpnpFirewall6(std::move(st));
}

asio::ip::address_v6 UpnpFirewall6::own_address() const { return st_->own; }

std::optional<Pinhole> UpnpFirewall6::open(std::uint16_t port, std::chrono::seconds lifetime) {
  const std::string own = st_->own.to_string();
  const std::string in = std::to_string(port);
  // The lease is held to between one second and one day: 100000 s is sent, and reported in the
  // Pinhole, as 86400. An empty id counts as failure, because renew() and close() have nothing
  // else to name the pinhole by.
  const std::string lease = std::to_string(std::clamp<long>(lifetime.count(), 1, 86400));
  char id[16] = {};
  // Any remote host and port; protocol 17 is UDP.
  if (UPNP_AddPinhole(st_->control(), st_->service(), "", "0", own.c_str(), in.c_str(), "17", lease.c_str(), id) !=
          UPNPCOMMAND_SUCCESS ||
      id[0] == '\0') {
    return std::nullopt;
  }
  // A pinhole translates nothing, so the outside address is this host's own, with the same port.
  return Pinhole{SocketAddr(asio::ip::address(st_->own), port), id, std::chrono::seconds(std::atol(lease.c_str()))};
}

// Applies the same limits as open(), but leaves the lifetime stored in `pinhole` unchanged. A
// false result does not say whether the pinhole still exists.
bool UpnpFirewall6::renew(const Pinhole& pinhole, std::chrono::seconds lifetime) {
  const std::string lease = std::to_string(std::clamp<long>(lifetime.count(), 1, 86400));
  return UPNP_UpdatePinhole(st_->control(), st_->service(), pinhole.id.c_str(), lease.c_str()) == UPNPCOMMAND_SUCCESS;
}

void UpnpFirewall6::close(const Pinhole& pinhole) {
  (void)UPNP_DeletePinhole(st_->control(), st_->service(), pinhole.id.c_str());
}

}  // namespace platform::net::detail
