"""A sender behind a home router, a receiver outside it: two real programs on a
network of namespaces the test makes itself (platform/net/testing/testnet.py).

    home 192.168.58.2 -- lan -- router (miniupnpd) -- wan 11.58.0.0/24 -- outside 11.58.0.10
                                                                      -- stun 11.58.0.20, .21
    home2 192.168.59.2 -- lan2 -- router2 (masquerade, UDP entries of 30 s, no daemon) -- wan

Every address is the test's own and lives only in those namespaces; the
programs' sockets are checked against them. Needs root, nftables, miniupnpd,
stund and ip; exits 77 (skipped) without them.

    python3 app/serving/mod/behind_router_test.py PROGRAM OFF_NETWORK
"""
import ipaddress
import os
import signal
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "platform", "net",
                                "testing"))
import nstest  # noqa: E402
from nstest import (  # noqa: E402
    check, hints, link_of, link_when, receive, received_row, same_tree, stderr_text, wait_until, write)

testnet, run = nstest.testnet, nstest.run

NETWORKS = ["192.168.58.0/24", "192.168.59.0/24", "11.58.0.0/24"]
OUTSIDE_IP = "11.58.0.1"
OUTSIDE_IP_NEXT = "11.58.0.3"  # the router's outside address after it changed
LEASE_S = 6  # the sender's lease on the router, so a renewal comes within seconds


def main():
    program, off_network = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    work = nstest.begin("behind_router", ("ip", "nft", "/usr/sbin/miniupnpd", "stund"))
    net = testnet.TestNet(work)
    programs = []
    try:
        lan, lan2 = net.network("lan", NETWORKS[0]), net.network("lan2", NETWORKS[1])
        wan = net.network("wan", NETWORKS[2])
        home = net.host("home")
        net.join(home, lan, "192.168.58.2")
        router = net.router("router", lan, "192.168.58.1", wan, OUTSIDE_IP)
        net.route_default(home, "192.168.58.1")
        outside = net.host("outside")
        net.join(outside, wan, "11.58.0.10")
        stun = net.host("stun")
        net.join(stun, wan, "11.58.0.20", extra=["11.58.0.21"])
        home2 = net.host("home2")
        net.join(home2, lan2, "192.168.59.2")
        router2 = net.router("router2", lan2, "192.168.59.1", wan, "11.58.0.2")
        net.route_default(home2, "192.168.59.1")
        net.udp_timeout(router2, 30)
        daemon = testnet.Miniupnpd(net, router, stun="11.58.0.20")

        def start(name, host):
            # The keyring's home is kept, so the sender starts again with the keys it stored.
            p = run.Program(program, os.path.join(work, name), prefix=host.argv([]),
                            env_extra={"LUMBREL_PORT_MAP_LIFETIME": str(LEASE_S),
                                       "LUMBREL_LOG": "platform::net::port_map=info",
                                       "LUMBREL_TEST_KEYRING_HOME": os.path.join(work, name, "keyring")})
            programs.append(p)
            return p

        folder = os.path.join(work, "Photos")
        os.makedirs(folder)
        write(os.path.join(folder, "a.txt"), "first version\n")
        write(os.path.join(folder, "b.bin"), "b" * 300_000)

        # 1. No daemon on the router: the link carries home addresses only; WARN and words.
        sender = start("sender", home)
        coffer = sender.invoke("send", {"name": "Photos", "paths": [folder]})
        link = wait_until("a link", lambda: link_of(sender, coffer))
        check(all(ipaddress.ip_address(a) in ipaddress.ip_network(NETWORKS[0]) for a, _ in hints(link)),
              f"without a gateway the link carries home addresses only: {hints(link)}")
        wait_until("the WARN line", lambda: "no gateway answered" in stderr_text(sender))
        check(stderr_text(sender).count("no gateway answered") == 1, "the WARN line comes once")
        check(isinstance(wait_until("the words", lambda: nstest.outside_words(sender, coffer)), str),
              "the sending view says that nobody outside can reach it")
        lost = start("lost", outside)
        lost_coffer = lost.invoke("add_received", {"text": link, "folder": os.path.join(work, "lost-in"),
                                                   "name": "Photos", "leftOut": []})
        listed = wait_until("the outside receive says it cannot reach the sender",
                            lambda: (lambda r: r if "Cannot reach the sender" in str(r) else None)(lost.invoke("received")))
        check(listed is not None and received_row(lost, lost_coffer).get("state") != "up_to_date",
              f"the outside receive cannot connect: {listed}")
        lost.quit()
        programs.remove(lost)

        # 2. With the daemon: the router's outside address and port first; byte-identical; a change.
        stund = testnet.Stund(net, stun, "11.58.0.20", "11.58.0.21")
        daemon.start()
        port = hints(link)[0][1]
        mapped = link_when(sender, coffer, lambda l: hints(l)[0] == (OUTSIDE_IP, port),
                           "the outside address in the link", LEASE_S * 4)
        check(f"reachable from outside this network at {OUTSIDE_IP}:{port}" in stderr_text(sender),
              "the INFO line names the outside address")
        wait_until("the words go once mapped", lambda: nstest.outside_words(sender, coffer) is None, 10)
        receiver = start("receiver", outside)
        dest = os.path.join(work, "in")
        nstest.receive_and_follow(receiver, mapped, folder, dest, "through the router")
        nstest.sockets_ours(off_network, NETWORKS, sender, "the sender")
        nstest.sockets_ours(off_network, NETWORKS, receiver, "the receiver")

        # 3. The sender quits: its mapping goes. Started again, it gets the same outside port
        # (by NAT-PMP here), so the receiver's link from before still reaches it.
        check(port in nstest.mapped_ports(net, router), f"the router maps port {port}")
        sender.quit()
        programs.remove(sender)
        wait_until("the mapping gone after quitting", lambda: port not in nstest.mapped_ports(net, router), 30)
        sender = start("sender", home)
        again = link_when(sender, coffer, lambda l: hints(l)[0][0] == OUTSIDE_IP,
                          "the outside address after the restart", LEASE_S * 4)
        check(again is not None and hints(again)[0] == (OUTSIDE_IP, port),
              f"the same outside port after a restart: {hints(again or '#')[:1]} against {port}")
        write(os.path.join(folder, "a.txt"), "second version, after the restart\n")
        wait_until("the receiver follows the restarted sender", lambda: same_tree(folder, dest), limit_s=120)
        # Stopping the sharing deletes the mapping too; sharing again maps the same port.
        sender.invoke("stop_sharing", {"cofferId": coffer})
        wait_until("the mapping gone once the sharing stopped",
                   lambda: port not in nstest.mapped_ports(net, router), 30)
        sender.invoke("start_sharing_again", {"cofferId": coffer})
        wait_until("mapped again once sharing again", lambda: port in nstest.mapped_ports(net, router), LEASE_S * 4)
        link_when(sender, coffer, lambda l: hints(l)[0] == (OUTSIDE_IP, port), "the outside address once sharing again",
                  LEASE_S * 4)

        # 4. The daemon stops while sharing: the address leaves within a renewal, words back.
        daemon.stop()
        wait_until("the outside address leaves the link",
                   lambda: all(a != OUTSIDE_IP for a, _ in hints(link_of(sender, coffer) or "#")), limit_s=LEASE_S * 4)
        wait_until("the words come back", lambda: nstest.outside_words(sender, coffer), limit_s=LEASE_S * 4)

        # 5. The daemon back: mapped again. Then the router's outside address changes (its daemon
        # started again on the new one): a link shown after that carries the new address.
        daemon.start()
        link_when(sender, coffer, lambda l: hints(l)[0][0] == OUTSIDE_IP, "mapped again", LEASE_S * 4)
        daemon.stop()
        wan_if = router.ifaces["wan"][0]
        # The old one first: deleting a primary address takes the secondary ones with it.
        router.run(["ip", "addr", "del", f"{OUTSIDE_IP}/24", "dev", wan_if])
        router.run(["ip", "addr", "add", f"{OUTSIDE_IP_NEXT}/24", "dev", wan_if])
        daemon.start()
        mapped = link_when(sender, coffer,
                           lambda l: hints(l)[0] == (OUTSIDE_IP_NEXT, port) and (OUTSIDE_IP, port) not in hints(l),
                           "the router's new outside address in the link", LEASE_S * 4)
        wait_until("the INFO line for the new outside address",
                   lambda: f"reachable from outside this network at {OUTSIDE_IP_NEXT}:{port}" in stderr_text(sender))

        # 6. A receiver behind a router of its own follows through 3 idle minutes.
        far = start("far", home2)
        far_dest = os.path.join(work, "far-in")
        receive(far, mapped, far_dest)
        check(same_tree(folder, far_dest), "the receiver behind its own router has it")
        time.sleep(180)  # the idle minutes are what this case is about
        write(os.path.join(folder, "a.txt"), "third version\n")
        wait_until("the next version after 3 idle minutes", lambda: same_tree(folder, far_dest), 120)
        for p, name in ((sender, "the sender"), (far, "the far receiver")):
            nstest.sockets_ours(off_network, NETWORKS, p, name)

        # 7. A signal ends the sender (the end of the session ends it the same way): its mapping goes.
        os.kill(sender.pid, signal.SIGTERM)
        programs.remove(sender)
        wait_until("the mapping gone once a signal ended the sender",
                   lambda: port not in nstest.mapped_ports(net, router), 30)
        nstest.quit_all(programs)
        stund.proc.terminate()
    finally:
        nstest.finish(net, programs, work)

main()
