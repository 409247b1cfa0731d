"""Two homes behind their own routers, both letting UDP out: a sender in one, a receiver in
the other, two real programs and a real lumbrel-relay on a network of namespaces the test
makes itself (platform/net/testing/testnet.py).

    homeA 192.168.62.2 -- lanA -- routerA 11.62.0.1 -- wan 11.62.0.0/24 -- relay 11.62.0.10 (TCP 3340)
    homeB 192.168.63.2 -- lanB -- routerB 11.62.0.2 --

Neither home can be reached from outside (the routers let in only what belongs to a flow
from inside), so the receive begins through the relay. Then:
1. both routers keep a flow's port (endpoint-independent mapping): the ends punch a hole and
   the connection goes direct; UDP between the homes cut mid-transfer, the same connection
   goes on through the relay, and back direct once UDP is back; most bytes cross the
   routers as UDP between them (the routers' own counters say so), byte-identical; the next
   round's connection opens direct (to the address the first one punched), and with UDP cut
   it too goes on through the relay; with UDP between the homes cut, a change still arrives;
2. router B gives each flow a random port (a symmetric NAT): no hole can be punched, the
   connection stays on the relay, and the receive arrives byte-identical.
Every address is the test's own; the programs' sockets are checked against them. Needs
root, nftables and ip; exits 77 (skipped) without them.

    python3 app/serving/mod/hole_punch_test.py PROGRAM RELAY_PROGRAM OFF_NETWORK
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "platform", "net",
                                "testing"))
import nstest  # noqa: E402
from nstest import check, same_tree, stderr_text, wait_until, write  # noqa: E402

testnet, run = nstest.testnet, nstest.run

NETWORKS = ["192.168.62.0/24", "192.168.63.0/24", "11.62.0.0/24"]
ROUTER_A_OUT, ROUTER_B_OUT = "11.62.0.1", "11.62.0.2"
RELAY_IP, RELAY_PORT = "11.62.0.10", 3340
BIG = 48 << 20


def count_arrivals(router):
    nstest.count_arrivals(router, RELAY_IP, RELAY_PORT, ROUTER_A_OUT)


arrivals = nstest.arrivals


def cut_udp(router, on):
    """Drops (or lets through again) UDP between `router`'s inside and the outside."""
    if on:
        router.run(["nft", "-f", "-"], input=f"""
table inet lumbrel_cut {{
  chain forward {{
    type filter hook forward priority -30; policy accept;
    meta l4proto udp drop
  }}
}}
""")
    else:
        router.run(["nft", "delete", "table", "inet", "lumbrel_cut"])


def fall_back_mid_transfer(receiver, router, name):
    """Once the receive flows direct, UDP between the homes is cut: the same connection goes
    on through the relay (bytes keep coming, the round never fails and connects again); with
    UDP back it goes direct again."""
    def log():
        return stderr_text(receiver)
    wait_until(f"{name}: the receive flows direct", lambda: "the connection goes direct" in log() and
               arrivals(router)["direct"] > (4 << 20), limit_s=120)
    cut_udp(router, True)
    relayed = arrivals(router)["relayed"]
    wait_until(f"{name}: with UDP cut mid-transfer, bytes keep coming through the relay",
               lambda: arrivals(router)["relayed"] > relayed + (4 << 20), limit_s=120)
    check("the connection goes through the relay" in log(), f"{name}: the connection went back to the relay")
    check("a received coffer waits" not in log(), f"{name}: the round went on, on the same connection")
    cut_udp(router, False)
    wait_until(f"{name}: with UDP back, the connection goes direct again",
               lambda: log().count("the connection goes direct") >= 2, limit_s=120)


def fall_back_when_opened_direct(receiver, router, folder, dest, name):
    """A round after the first dials the address the first connection punched, and opens
    direct. UDP between the homes cut mid-transfer, that same connection goes on through the
    relay (no new connection, the round never fails); with UDP back it goes direct again."""
    mark = len(stderr_text(receiver))

    def log():
        return stderr_text(receiver)[mark:]

    direct = arrivals(router)["direct"]
    write(os.path.join(folder, "album", "second.bin"), os.urandom(BIG))
    wait_until(f"{name}: the next round's receive flows direct",
               lambda: arrivals(router)["direct"] > direct + (4 << 20), limit_s=120)
    # No connection moved onto a direct path: the one the bytes come on opened there.
    check("the connection opens direct" in log() and "the connection goes direct" not in log(),
          f"{name}: the next round's connection opened direct")
    opened = log().count("the connection opens")
    cut_udp(router, True)
    relayed = arrivals(router)["relayed"]
    wait_until(f"{name}: with UDP cut, the connection opened direct goes on through the relay",
               lambda: arrivals(router)["relayed"] > relayed + (4 << 20), limit_s=120)
    check("the connection goes through the relay" in log(), f"{name}: the direct connection fell back to the relay")
    check(log().count("the connection opens") == opened, f"{name}: no other connection was opened meanwhile")
    check("a received coffer waits" not in log(), f"{name}: the round went on, on the same connection")
    cut_udp(router, False)
    wait_until(f"{name}: with UDP back, it goes direct again", lambda: "the connection goes direct" in log(),
               limit_s=120)
    wait_until(f"{name}: the second file arrives byte-identical", lambda: same_tree(folder, dest), limit_s=180)


def scenario(program, relay_program, off_network, work, symmetric):
    name = "symmetric" if symmetric else "independent"
    net = testnet.TestNet(work, prefix=f"lp{os.getpid() % 10000}{'s' if symmetric else 'i'}")
    programs = []
    try:
        homes = nstest.two_homes(net, NETWORKS, (ROUTER_A_OUT, ROUTER_B_OUT), RELAY_IP, symmetric=symmetric)
        home_b, router_b = homes.home_b, homes.router_b
        for r in (homes.router_a, router_b):
            testnet.drop_unasked_input(net, r)
        count_arrivals(router_b)
        if not symmetric:
            # 5 MB/s into home B: the receive lasts long enough to be cut mid-way.
            router_b.run(["tc", "qdisc", "add", "dev", router_b.lan_if, "root", "tbf", "rate", "40mbit", "burst",
                          "64kb", "latency", "400ms"])
        relay, url = nstest.start_relay(net, relay_program, homes.relay, f"{RELAY_IP}:{RELAY_PORT}", work,
                                        f"relay-{name}")

        def start(who, host):
            return nstest.start_program(program, host, os.path.join(work, f"{who}-{name}"), programs, [url])[0]

        folder = os.path.join(work, f"Photos-{name}")
        os.makedirs(os.path.join(folder, "album"))
        write(os.path.join(folder, "a.txt"), b"first version\n")
        write(os.path.join(folder, "album", "big.bin"), os.urandom(BIG))
        for i in range(10):
            write(os.path.join(folder, "album", f"small-{i}.txt"), f"small {i}\n".encode() * (i + 1))

        sender = start("sender", homes.home_a)
        coffer = sender.invoke("send", {"name": "Photos", "paths": [folder]})
        link = wait_until("the sender's link", lambda: nstest.link_of(sender, coffer))
        receiver = start("receiver", home_b)
        dest = os.path.join(work, f"in-{name}")
        got = receiver.invoke("add_received", {"text": link, "folder": dest, "name": "Photos", "leftOut": []})
        if not symmetric:
            fall_back_mid_transfer(receiver, router_b, name)
        run.wait_up_to_date(receiver, got, limit_s=240)
        check(same_tree(folder, dest), f"{name}: the receive arrives byte-identical")
        counts = arrivals(router_b)
        went_direct = "the connection goes direct" in stderr_text(receiver)
        print(f"{name}: bytes into home B direct {counts['direct']}, through the relay {counts['relayed']}")
        if not symmetric:
            check(went_direct, f"{name}: the receiver's connection went direct")
            check(counts["direct"] > BIG // 2 and counts["direct"] > counts["relayed"],
                  f"{name}: most bytes came direct ({counts})")
            fall_back_when_opened_direct(receiver, router_b, folder, dest, name)
            # The direct path gone: the connection goes back to the relay, and a change arrives.
            cut_udp(router_b, True)
            write(os.path.join(folder, "album", "after-cut.bin"), os.urandom(2 << 20))
            wait_until(f"{name}: the change arrives with UDP between the homes cut",
                       lambda: same_tree(folder, dest), limit_s=180)
            print(f"{name}: with UDP cut, the receiver's connection went back to the relay: "
                  f"{'the connection goes through the relay' in stderr_text(receiver)}")
            cut_udp(router_b, False)
        else:
            check(not went_direct, f"{name}: the receiver's connection stayed on the relay")
            check(counts["relayed"] > BIG and counts["direct"] < (256 << 10),
                  f"{name}: the bytes came through the relay ({counts})")
        for p, who in ((sender, "the sender"), (receiver, "the receiver")):
            nstest.sockets_ours(off_network, NETWORKS, p, f"{name}: {who}")
        nstest.quit_all(programs)
        net.stop(relay)
    finally:
        nstest.finish(net, programs, work, last=False)


def main():
    program, relay_program, off_network = (os.path.abspath(a) for a in sys.argv[1:4])
    work = nstest.begin("hole_punch", ("ip", "nft"))
    for symmetric in (False, True):
        scenario(program, relay_program, off_network, work, symmetric)
    nstest.end(work)


main()
