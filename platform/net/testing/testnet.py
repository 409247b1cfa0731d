"""A network of namespaces made by a test, for programs that must cross routers.

Each host is a network namespace; each network is a namespace of its own that
holds one bridge, and a host joins a network by a veth pair whose far end is
enslaved to that bridge. Every interface and address lives in these
namespaces only: nothing is joined to the machine's own interfaces and no
route leads there. A router is a host on two networks that forwards between
them, masquerades what leaves by its outside side and lets back in only what
belongs to a connection made from inside (a stateful forward filter).

Processes started here are tracked by pid and ended by `close()`, which also
deletes every namespace. Needs root.

    net = TestNet(work)
    lan, wan = net.network("lan", "192.168.58.0/24"), net.network("wan", "11.58.0.0/24")
    home = net.host("home"); net.join(home, lan, "192.168.58.2")
    router = net.router("router", lan, "192.168.58.1", wan, "11.58.0.1")
    net.route_default(home, "192.168.58.1")
    proc = net.spawn(home, ["some-program"])
    ...
    net.close()
"""
import ipaddress
import os
import signal
import subprocess
import time


def sh(argv, **kw):
    return subprocess.run(argv, check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw).stdout


class Host:
    def __init__(self, net, name):
        self.net = net
        self.name = name
        self.ns = f"{net.prefix}-{name}"
        self.ifaces = {}  # network name -> (interface, address)
        self.addrs = []

    def run(self, argv, **kw):
        return sh(["ip", "netns", "exec", self.ns] + list(argv), **kw)

    def argv(self, argv):
        """`argv` as it runs inside this host."""
        return ["ip", "netns", "exec", self.ns] + list(argv)


class Network:
    def __init__(self, net, name, cidr):
        self.net = net
        self.name = name
        self.ns = f"{net.prefix}-n-{name}"
        self.cidr = ipaddress.ip_network(cidr)


class TestNet:
    def __init__(self, work, prefix=None):
        self.work = work
        self.prefix = prefix or f"lt{os.getpid()}"
        self.namespaces = []
        self.procs = []
        self.hosts = {}

    def _namespace(self, ns):
        sh(["ip", "netns", "add", ns])
        self.namespaces.append(ns)
        sh(["ip", "-n", ns, "link", "set", "lo", "up"])

    def network(self, name, cidr):
        n = Network(self, name, cidr)
        self._namespace(n.ns)
        sh(["ip", "-n", n.ns, "link", "add", "br0", "type", "bridge"])
        sh(["ip", "-n", n.ns, "link", "set", "br0", "up"])
        return n

    def host(self, name):
        h = Host(self, name)
        self._namespace(h.ns)
        self.hosts[name] = h
        return h

    def join(self, host, network, addr, extra=()):
        """Joins `host` to `network` at `addr` (and the `extra` addresses)."""
        iface = f"eth{len(host.ifaces)}"
        port = f"p-{host.name}"[:15]
        # Made inside the host with its peer straight in the network's namespace: the pair
        # never touches the machine's own namespace.
        sh(["ip", "-n", host.ns, "link", "add", iface, "type", "veth", "peer", "name", port, "netns", network.ns])
        sh(["ip", "-n", network.ns, "link", "set", port, "master", "br0", "up"])
        for a in (addr, *extra):
            sh(["ip", "-n", host.ns, "addr", "add", f"{a}/{network.cidr.prefixlen}", "dev", iface])
            host.addrs.append(a)
        sh(["ip", "-n", host.ns, "link", "set", iface, "up"])
        host.ifaces[network.name] = (iface, addr)
        return iface

    def route_default(self, host, via):
        sh(["ip", "-n", host.ns, "route", "add", "default", "via", via])

    def router(self, name, inside, inside_addr, outside, outside_addr, symmetric=False):
        """A masquerading router with a stateful forward filter between two networks.

        It keeps a flow's source port where it is free, so one inside port looks the same
        to every outside peer (an endpoint-independent mapping); `symmetric` gives each flow
        a random outside port instead, so no peer can tell the port another one sees."""
        r = self.host(name)
        lan_if = self.join(r, inside, inside_addr)
        wan_if = self.join(r, outside, outside_addr)
        r.lan_if, r.wan_if = lan_if, wan_if
        r.inside_addr, r.outside_addr = inside_addr, outside_addr
        r.run(["sysctl", "-q", "-w", "net.ipv4.ip_forward=1"])
        rules = f"""
table inet lumbrel_router {{
  chain forward {{
    type filter hook forward priority 0; policy drop;
    ct state established,related accept
    iifname "{lan_if}" oifname "{wan_if}" accept
    jump port_maps
  }}
  chain port_maps {{
  }}
  chain prerouting {{
    type nat hook prerouting priority -100; policy accept;
    jump port_maps_nat
  }}
  chain port_maps_nat {{
  }}
  chain postrouting {{
    type nat hook postrouting priority 100; policy accept;
    jump port_maps_snat
    oifname "{wan_if}" masquerade{" random" if symmetric else ""}
  }}
  chain port_maps_snat {{
  }}
}}
"""
        path = os.path.join(self.work, f"{name}.nft")
        with open(path, "w") as f:
            f.write(rules)
        r.run(["nft", "-f", path])
        return r

    def udp_timeout(self, host, seconds):
        """How long the host's conntrack keeps an idle UDP flow."""
        for key in ("nf_conntrack_udp_timeout", "nf_conntrack_udp_timeout_stream"):
            host.run(["sysctl", "-q", "-w", f"net.netfilter.{key}={seconds}"])

    def port_map_rules(self, router):
        """The rules the router's daemon added for mappings, as text."""
        return router.run(["nft", "list", "chain", "inet", "lumbrel_router", "port_maps_nat"])

    def spawn(self, host, argv, **kw):
        p = subprocess.Popen(host.argv(argv), **kw)
        self.procs.append(p)
        return p

    def stop(self, proc, timeout=30):
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()

    def close(self):
        for p in reversed(self.procs):
            self.stop(p)
        for ns in reversed(self.namespaces):
            subprocess.run(["ip", "netns", "delete", ns], stderr=subprocess.DEVNULL)
        self.namespaces.clear()


class Miniupnpd:
    """The router's UPnP IGD and NAT-PMP daemon, configured in the work folder."""

    def __init__(self, net, router, stun=None):
        self.net, self.router = net, router
        self.conf = os.path.join(net.work, f"miniupnpd-{router.name}.conf")
        self.pid_file = os.path.join(net.work, f"miniupnpd-{router.name}.pid")
        lines = [
            f"ext_ifname={router.wan_if}",
            f"listening_ip={router.lan_if}",
            "enable_natpmp=yes",
            "enable_upnp=yes",
            "secure_mode=yes",
            "system_uptime=no",
            "upnp_table_name=lumbrel_router",
            "upnp_nat_table_name=lumbrel_router",
            "upnp_forward_chain=port_maps",
            "upnp_nat_chain=port_maps_nat",
            "upnp_nat_postrouting_chain=port_maps_snat",
            f"lease_file={os.path.join(net.work, 'miniupnpd-' + router.name + '.leases')}",
            f"uuid=6b9e2f9c-58a0-4c1e-9a6b-{abs(hash(router.ns)) % 10**12:012d}",
            "allow 1024-65535 0.0.0.0/0 1024-65535",
            "deny 0-65535 0.0.0.0/0 0-65535",
        ]
        if stun:
            lines += ["ext_perform_stun=yes", f"ext_stun_host={stun}", "ext_stun_port=3478"]
        with open(self.conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        self.proc = None

    def start(self):
        self.log = open(os.path.join(self.net.work, f"miniupnpd-{self.router.name}.log"), "a")
        self.proc = self.net.spawn(self.router, ["/usr/sbin/miniupnpd", "-d", "-f", self.conf, "-P", self.pid_file],
                                   stdout=self.log, stderr=subprocess.STDOUT)
        # Up once it listens for NAT-PMP on the inside address.
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if f"{self.router.inside_addr}:5351" in self.router.run(["ss", "-Hlun"]):
                return
            if self.proc.poll() is not None:
                raise RuntimeError(f"miniupnpd ended: see {self.log.name}")
            time.sleep(0.05)
        raise RuntimeError("miniupnpd did not listen within 30 s")

    def stop(self):
        if self.proc:
            self.net.stop(self.proc)
            self.proc = None


class Stund:
    """A STUN server on two addresses of one host (it needs two to answer change requests)."""

    def __init__(self, net, host, primary, secondary):
        self.log = open(os.path.join(net.work, f"stund-{host.name}.log"), "a")
        self.proc = net.spawn(host, ["stund", "-h", primary, "-a", secondary], stdout=self.log,
                              stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 30
        while f"{primary}:3478" not in host.run(["ss", "-Hlun"]):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("stund did not start")
            time.sleep(0.05)


# ---- IPv6 and daemon settings (added beside the above, which stays as it is) ----

def join6(net, host, network, addr, prefixlen=64):
    """Gives `host` the IPv6 address `addr` on the interface by which it joined `network`.

    `nodad`: usable at once, so no test waits out duplicate address detection."""
    iface = host.ifaces[network.name][0]
    sh(["ip", "-n", host.ns, "addr", "add", f"{addr}/{prefixlen}", "dev", iface, "nodad"])
    host.addrs.append(addr)


def route_default6(net, host, via):
    sh(["ip", "-n", host.ns, "-6", "route", "add", "default", "via", via])


def router6(net, router, inside, inside_addr, outside, outside_addr, prefixlen=64):
    """Lets `router` (made by `TestNet.router`) forward IPv6 between its networks too.

    IPv6 is routed, not masqueraded: the inside hosts keep their global addresses, and the
    stateful forward filter alone keeps the outside from reaching them, as on a home router.
    Only a pinhole its daemon opens lets a connection in."""
    join6(net, router, inside, inside_addr, prefixlen)
    join6(net, router, outside, outside_addr, prefixlen)
    router.inside_addr6, router.outside_addr6 = inside_addr, outside_addr
    router.run(["sysctl", "-q", "-w", "net.ipv6.conf.all.forwarding=1"])
    # Before the masquerade of the inet table: IPv6 leaves with its own address.
    router.run(["nft", "insert", "rule", "inet", "lumbrel_router", "postrouting", "meta", "nfproto", "ipv6",
                "accept"])


def pinhole_rules(net, router):
    """The IPv6 pinholes the router's daemon added, as text."""
    return router.run(["nft", "list", "chain", "inet", "lumbrel_router", "port_maps"])


def miniupnpd_settings(daemon, natpmp=True, ipv6=False):
    """Rewrites `daemon`'s configuration before `start()`: NAT-PMP (and PCP) off for a gateway
    that speaks UPnP IGD only; with `ipv6`, IGD's IPv6 firewall control (pinholes) on the
    router's inside and outside IPv6 addresses."""
    with open(daemon.conf) as f:
        lines = f.read().splitlines()
    if not natpmp:
        lines = [("enable_natpmp=no" if line == "enable_natpmp=yes" else line) for line in lines]
    lines = [line for line in lines if not line.startswith("ipv6_")]
    if ipv6:
        r = daemon.router
        lines = [f"ext_ifname6={r.wan_if}", "ipv6_disable=no"] + lines
    else:
        lines.insert(0, "ipv6_disable=yes")
    with open(daemon.conf, "w") as f:
        f.write("\n".join(lines) + "\n")


def miniupnpd_start(daemon):
    """`daemon.start()` for any settings: up once it answers UPnP discovery (SSDP, port
    1900) and, with NAT-PMP on, NAT-PMP on the inside address."""
    with open(daemon.conf) as f:
        natpmp = "enable_natpmp=yes" in f.read().splitlines()
    r = daemon.router
    daemon.log = open(os.path.join(daemon.net.work, f"miniupnpd-{r.name}.log"), "a")
    daemon.proc = daemon.net.spawn(r, ["/usr/sbin/miniupnpd", "-d", "-f", daemon.conf, "-P", daemon.pid_file],
                                   stdout=daemon.log, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        listening = r.run(["ss", "-Hlun"])
        # The HTTP port is told once it has an outside address (from STUN here).
        if ":1900" in listening and (not natpmp or f"{r.inside_addr}:5351" in listening) and \
                ":" in r.run(["ss", "-Hltn"]):
            return
        if daemon.proc.poll() is not None:
            raise RuntimeError(f"miniupnpd ended: see {daemon.log.name}")
        time.sleep(0.05)
    raise RuntimeError("miniupnpd did not listen within 30 s")


def join_v6_only(net, host, network, addr, prefixlen=64):
    """Joins `host` to `network` with the IPv6 address `addr` alone: a host that cannot
    take any IPv4 path."""
    iface = f"eth{len(host.ifaces)}"
    port = f"p-{host.name}"[:15]
    sh(["ip", "-n", host.ns, "link", "add", iface, "type", "veth", "peer", "name", port, "netns", network.ns])
    sh(["ip", "-n", network.ns, "link", "set", port, "master", "br0", "up"])
    sh(["ip", "-n", host.ns, "link", "set", iface, "up"])
    host.ifaces[network.name] = (iface, addr)
    join6(net, host, network, addr, prefixlen)


def drop_unasked_input(net, router):
    """Drops what comes to `router` itself from outside without belonging to a flow it
    made, as home routers do. Dropped before the flow is recorded, such a packet leaves no
    trace that would make the router map a later flow from inside to another port."""
    rules = f"""
table inet lumbrel_input {{
  chain input {{
    type filter hook input priority 0; policy accept;
    iifname "{router.wan_if}" ct state established,related accept
    iifname "{router.wan_if}" drop
  }}
}}
"""
    router.run(["nft", "-f", "-"], input=rules)
