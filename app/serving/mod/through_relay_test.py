"""Two homes behind their own routers that let out nothing but TCP to a relay: a sender in
one, a receiver in the other, two real programs and a real lumbrel-relay, on a network of
namespaces the test makes itself (platform/net/testing/testnet.py).

    homeA 192.168.60.2 -- lanA -- routerA -- wan 11.60.0.0/24 -- relay 11.60.0.10 (TCP 3340)
    homeB 192.168.61.2 -- lanB -- routerB --

Both routers masquerade and drop every packet going out except TCP to the relay's port,
so the homes cannot reach each other directly (no UDP leaves either). The programs' relay
settings are set through their `set_relays` command. The relay killed mid-transfer and
started again, both ends connect to it again and the file goes on from what had arrived. A
receiver with relays off cannot
connect and says so, and tries again at once when its addresses change. Every address is the test's own; the programs' sockets are checked
against them. Needs root, nftables and ip; exits 77 (skipped) without them.

    python3 app/serving/mod/through_relay_test.py PROGRAM RELAY_PROGRAM OFF_NETWORK
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "platform", "net",
                                "testing"))
import filters  # noqa: E402
import nstest  # noqa: E402
from nstest import check, link_when, received_row, relay_urls, same_tree, stderr_text, wait_until, write  # noqa: E402

testnet = nstest.testnet

NETWORKS = ["192.168.60.0/24", "192.168.61.0/24", "11.60.0.0/24"]
RELAY_IP, RELAY_PORT = "11.60.0.10", 3340
BIG = 48 << 20


def main():
    program, relay_program, off_network = (os.path.abspath(a) for a in sys.argv[1:4])
    work = nstest.begin("through_relay", ("ip", "nft"))
    net = testnet.TestNet(work)
    programs = []
    try:
        homes = nstest.two_homes(net, NETWORKS, ("11.60.0.1", "11.60.0.2"), RELAY_IP)
        home_a, home_b = homes.home_a, homes.home_b
        for router in (homes.router_a, homes.router_b):
            filters.let_out_only_tcp_to(router, RELAY_IP, RELAY_PORT)
        relay, url = nstest.start_relay(net, relay_program, homes.relay, f"{RELAY_IP}:{RELAY_PORT}", work)

        def start(name, host, urls, off=False):
            p, view = nstest.start_program(program, host, os.path.join(work, name), programs, urls, off,
                                           log="platform::net::port_map=info,lumbrel_app::receiving=info")
            want = "no relay (local only)" if off else f"relays: {url}"
            check(view == {"urls": urls, "off": off, "label": want}, f"{name}'s relay setting answers {view}")
            check(p.invoke("relays") == view, f"{name}'s relay setting reads back")
            return p

        folder = os.path.join(work, "Photos")
        os.makedirs(os.path.join(folder, "album"))
        write(os.path.join(folder, "a.txt"), b"first version\n")
        write(os.path.join(folder, "album", "big.bin"), os.urandom(3 << 20))
        for i in range(20):
            write(os.path.join(folder, "album", f"small-{i}.txt"), f"small {i}\n".encode() * (i + 1))

        # 1. The sender's link names the relay first.
        sender = start("sender", home_a, [url])
        coffer = sender.invoke("send", {"name": "Photos", "paths": [folder]})
        link = link_when(sender, coffer, lambda l: relay_urls(l)[:1] == [url], "a link naming the relay")

        # 2. Through the relay alone: byte-identical, and a change follows.
        receiver = start("receiver", home_b, [url])
        dest = os.path.join(work, "in")
        nstest.receive_and_follow(receiver, link, folder, dest, "through the relay", limit_s=180)
        # No gateway answered and every address is a private one, but the relay carries the
        # coffer: the sending view does not say that only this network can get it.
        check("no gateway answered" in stderr_text(sender), "the sender found no gateway")
        check(nstest.outside_words(sender, coffer) is None, "no words that only this network can get it")
        for p, name in ((sender, "the sender"), (receiver, "the receiver")):
            nstest.sockets_ours(off_network, NETWORKS, p, name)

        # 3. The relay killed mid-transfer and started again with its key (so at its URL): both
        # ends connect to it again, and the large file goes on from what had already arrived.
        router_b = homes.router_b
        nstest.count_arrivals(router_b, RELAY_IP, RELAY_PORT)
        # 5 MB/s into home B: the file is still on its way when the relay goes.
        router_b.run(["tc", "qdisc", "add", "dev", router_b.lan_if, "root", "tbf", "rate", "40mbit", "burst", "64kb",
                      "latency", "400ms"])
        write(os.path.join(folder, "album", "later.bin"), os.urandom(BIG))
        wait_until("half of a new large file came through the relay",
                   lambda: nstest.arrivals(router_b)["relayed"] > BIG // 2, limit_s=180)
        relay.kill()
        relay.wait()
        before = nstest.arrivals(router_b)["relayed"]
        relay, again = nstest.start_relay(net, relay_program, homes.relay, f"{RELAY_IP}:{RELAY_PORT}", work,
                                          "relay-again", key="relay")
        check(again == url, f"the relay started again at its URL ({again})")
        wait_until("the large file arrives byte-identical after the relay's restart", lambda: same_tree(folder, dest),
                   limit_s=240)
        after = nstest.arrivals(router_b)["relayed"] - before
        print(f"through the relay into home B: {before} bytes before its restart, {after} after, for a file of {BIG}")
        # What had arrived was kept: less than the whole file crossed again.
        check(after < BIG * 4 // 5, f"the file went on from what had arrived: {after} bytes after the restart "
              f"for a file of {BIG}")
        router_b.run(["tc", "qdisc", "del", "dev", router_b.lan_if, "root"])

        # 4. Relays off on a receiver: it cannot connect and says so.
        local = start("local", home_b, [url], off=True)
        local_coffer = local.invoke("add_received", {"text": link, "folder": os.path.join(work, "local-in"),
                                                     "name": "Photos", "leftOut": []})
        words = wait_until("the receiver with relays off says it cannot reach the sender",
                           lambda: (lambda r: r if "Cannot reach the sender" in str(r) else None)(
                               received_row(local, local_coffer)), limit_s=120)
        check(words is not None and words.get("state") != "up_to_date", f"relays off, it does not connect: {words}")
        # Its wait ends at once when this computer's addresses change: the sender may be
        # reachable from the new ones.
        home_b.run(["ip", "addr", "add", "192.168.61.3/24", "dev", home_b.ifaces["lanb"][0]])
        wait_until("an address change ends the wait at once",
                   lambda: "this computer's addresses changed" in stderr_text(local), limit_s=30)
        nstest.quit_all(programs)
        net.stop(relay)
    finally:
        nstest.finish(net, programs, work)

main()
