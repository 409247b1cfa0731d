"""A sender behind a home router that speaks UPnP IGD only (no NAT-PMP) and opens
IPv6 pinholes; receivers outside it. Two real programs on a network of namespaces
the test makes itself (platform/net/testing/testnet.py):

    home 192.168.58.2, 2001:db8:58::2 -- lan -- router (miniupnpd: UPnP IGD, IPv6 firewall control)
         -- wan 11.58.0.0/24, 2001:db8:11::/64 -- outside 11.58.0.10
                                               -- outside6 2001:db8:11::10 (IPv6 only)
                                               -- stun 11.58.0.20, .21

IPv6 is routed, not masqueraded; the router's stateful filter lets nothing in but
what a pinhole allows. Every address is the test's own and lives only in those
namespaces; the programs' sockets are checked against them. Needs root, nftables,
miniupnpd, stund and ip; exits 77 (skipped) without them.

    python3 app/serving/mod/behind_upnp_router_test.py PROGRAM OFF_NETWORK [PORT_MAP_TEST]
"""
import ipaddress
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "platform", "net",
                                "testing"))
import nstest  # noqa: E402
from nstest import (  # noqa: E402
    check, hints, link_of, link_when, receive, same_tree, stderr_text, wait_until, write)

testnet, run = nstest.testnet, nstest.run

NETWORKS = ["192.168.58.0/24", "11.58.0.0/24", "2001:db8:58::/64", "2001:db8:11::/64"]
OUTSIDE_IP = "11.58.0.1"
HOME6 = "2001:db8:58::2"
HOME6_NEXT = "2001:db8:58::3"  # the home's global address after it changed
LEASE_S = 6


def pinholed_ports(net, router, addr=HOME6):
    """The ports the router's IPv6 firewall lets in to the home address `addr`."""
    marker = "0x" + ipaddress.ip_address(addr).packed.hex()
    out = set()
    for line in testnet.pinhole_rules(net, router).splitlines():
        words = line.split()
        if marker in words and "dport" in words:
            out.add(int(words[words.index("dport") + 1]))
    return out


def main():
    program, off_network = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    work = nstest.begin("behind_upnp_router", ("ip", "nft", "/usr/sbin/miniupnpd", "stund"))
    net = testnet.TestNet(work)
    programs = []
    try:
        lan, wan = net.network("lan", NETWORKS[0]), net.network("wan", NETWORKS[1])
        home = net.host("home")
        net.join(home, lan, "192.168.58.2")
        router = net.router("router", lan, "192.168.58.1", wan, OUTSIDE_IP)
        net.route_default(home, "192.168.58.1")
        testnet.join6(net, home, lan, HOME6)
        testnet.router6(net, router, lan, "2001:db8:58::1", wan, "2001:db8:11::1")
        testnet.route_default6(net, home, "2001:db8:58::1")
        outside = net.host("outside")
        net.join(outside, wan, "11.58.0.10")
        outside6 = net.host("outside6")
        testnet.join_v6_only(net, outside6, wan, "2001:db8:11::10")
        testnet.route_default6(net, outside6, "2001:db8:11::1")
        stun = net.host("stun")
        net.join(stun, wan, "11.58.0.20", extra=["11.58.0.21"])
        stund = testnet.Stund(net, stun, "11.58.0.20", "11.58.0.21")
        daemon = testnet.Miniupnpd(net, router, stun="11.58.0.20")
        testnet.miniupnpd_settings(daemon, natpmp=False, ipv6=True)
        testnet.miniupnpd_start(daemon)

        def start(name, host, lease_s=LEASE_S):
            # The keyring's home is kept, so the sender starts again with the keys it stored.
            env = {"LUMBREL_LOG": "platform::net::port_map=info",
                   "LUMBREL_TEST_KEYRING_HOME": os.path.join(work, name, "keyring")}
            if lease_s:
                env["LUMBREL_PORT_MAP_LIFETIME"] = str(lease_s)
            p = run.Program(program, os.path.join(work, name), prefix=host.argv([]), env_extra=env)
            programs.append(p)
            return p

        folder = os.path.join(work, "Photos")
        os.makedirs(folder)
        write(os.path.join(folder, "a.txt"), "first version\n")
        write(os.path.join(folder, "b.bin"), "b" * 300_000)

        # 0. The mapper itself, in the home host: the router's outside address and the pinhole
        # to the global address; both gone once its endpoint closed.
        if len(sys.argv) > 3:
            env = dict(os.environ, LUMBREL_TEST_ROUTER_OUTSIDE=OUTSIDE_IP, LUMBREL_TEST_GLOBAL_V6=HOME6,
                       LUMBREL_PORT_MAP_LIFETIME=str(LEASE_S))
            got = subprocess.run(home.argv([os.path.abspath(sys.argv[3]), "--gtest_filter=*BehindARouter*"]), env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120)
            check(got.returncode == 0 and "mapped " in got.stdout,
                  "the mapper maps the port and opens the pinhole" + ("" if got.returncode == 0 else got.stdout))
            ported = [int(w) for w in re.findall(r"mapped (\d+)", got.stdout)]
            if ported:
                wait_until("the mapper's pinhole gone once closed",
                           lambda: ported[0] not in pinholed_ports(net, router), 30)
                wait_until("the mapper's mapping gone once closed",
                           lambda: ported[0] not in nstest.mapped_ports(net, router), 30)

        # 1. UPnP alone maps the IPv4 port and opens the IPv6 pinhole; the link carries both.
        sender = start("sender", home)
        shared_at = time.monotonic()
        coffer = sender.invoke("send", {"name": "Photos", "paths": [folder]})
        link = wait_until("a link", lambda: link_of(sender, coffer))
        port = [p for a, p in hints(link) if a == "192.168.58.2"][0]
        mapped = link_when(sender, coffer, lambda l: hints(l)[0] == (OUTSIDE_IP, port),
                           "the outside address first in the link", LEASE_S * 4)
        # A figure for the goal of 5 s, not a check: a loaded machine may take longer.
        print(f"seconds from sharing to the outside address in the link: {time.monotonic() - shared_at:.2f}")
        check(mapped is not None and (HOME6, port) in hints(mapped),
              f"the link carries the global IPv6 address too: {hints(mapped or '#')}")
        check(port in nstest.mapped_ports(net, router), f"the router maps port {port} (by UPnP: NAT-PMP is off)")
        wait_until("the pinhole", lambda: port in pinholed_ports(net, router), LEASE_S * 4)
        text = stderr_text(sender)
        check(f"reachable from outside this network at {OUTSIDE_IP}:{port}" in text, "the INFO line for IPv4")
        wait_until("the INFO line for the pinhole",
                   lambda: f"reachable from outside this network at [{HOME6}]:{port}" in stderr_text(sender))

        # 2. A receiver with IPv6 alone comes in through the pinhole.
        receiver = start("receiver6", outside6)
        dest = os.path.join(work, "in6")
        # The change comes after renewals: the pinhole outlives them.
        nstest.receive_and_follow(receiver, mapped, folder, dest, "over IPv6 alone, through the pinhole")
        nstest.sockets_ours(off_network, NETWORKS, sender, "the sender")
        nstest.sockets_ours(off_network, NETWORKS, receiver, "the IPv6 receiver")

        # 3. The sender quits: its mapping and its pinhole go.
        sender.quit()
        programs.remove(sender)
        wait_until("the mapping gone after quitting", lambda: port not in nstest.mapped_ports(net, router), 30)
        wait_until("the pinhole gone after quitting", lambda: port not in pinholed_ports(net, router), 30)

        # 4. Started again: the same outside port, so the link given out before still works.
        sender = start("sender", home)
        again = link_when(sender, coffer, lambda l: hints(l)[0][0] == OUTSIDE_IP,
                          "the outside address after the restart", LEASE_S * 4)
        check(again is not None and hints(again)[0] == (OUTSIDE_IP, port),
              f"the same outside port after a restart: {hints(again or '#')[:1]} against {port}")
        wait_until("the pinhole again", lambda: port in pinholed_ports(net, router), LEASE_S * 4)
        v4 = start("receiver4", outside)
        dest4 = os.path.join(work, "in4")
        receive(v4, mapped, dest4)
        check(same_tree(folder, dest4), "the link from before the restart still works over IPv4")
        write(os.path.join(folder, "a.txt"), "third version\n")
        wait_until("the IPv6 receiver follows the restarted sender", lambda: same_tree(folder, dest), 120)
        nstest.sockets_ours(off_network, NETWORKS, v4, "the IPv4 receiver")

        # 5. The home's global IPv6 address changes while sharing. The lease is the usual hour, so
        # no renewal comes soon: the pinhole follows the address set itself, and so does the link.
        sender.quit()
        programs.remove(sender)
        wait_until("the pinhole gone after quitting again", lambda: port not in pinholed_ports(net, router), 30)
        sender = start("sender", home, lease_s=None)
        wait_until("the pinhole with a lease of an hour", lambda: port in pinholed_ports(net, router), 30)
        testnet.join6(net, home, lan, HOME6_NEXT)
        home.run(["ip", "-6", "addr", "del", f"{HOME6}/64", "dev", home.ifaces["lan"][0]])
        wait_until("the pinhole follows the new address",
                   lambda: port in pinholed_ports(net, router, HOME6_NEXT), 30)
        # Not a check: a router that lets only a pinhole's own address close it keeps the old one
        # until its lease ends, as the address that asked is gone.
        print(f"the pinhole to the old address is still open: {port in pinholed_ports(net, router)}")
        moved = link_when(sender, coffer, lambda l: (HOME6_NEXT, port) in hints(l) and (HOME6, port) not in hints(l),
                          "the link carries the new address and not the old one", 30)
        wait_until("the INFO line for the new pinhole",
                   lambda: f"reachable from outside this network at [{HOME6_NEXT}]:{port}" in stderr_text(sender))
        late = start("receiver6-late", outside6)
        dest_late = os.path.join(work, "in6-late")
        if moved:
            receive(late, moved, dest_late)
            check(same_tree(folder, dest_late), "an IPv6-only receive through the pinhole at the new address")
        nstest.sockets_ours(off_network, NETWORKS, sender, "the sender")
        nstest.quit_all(programs)
        stund.proc.terminate()
    finally:
        nstest.finish(net, programs, work)

main()
