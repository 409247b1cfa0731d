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
import base64
import filecmp
import importlib.util
import ipaddress
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "platform", "net", "testing"))
import testnet  # noqa: E402

spec = importlib.util.spec_from_file_location("e2e_run", os.path.join(ROOT, "bench", "e2e", "run.py"))
run = importlib.util.module_from_spec(spec)
spec.loader.exec_module(run)

NETWORKS = ["192.168.58.0/24", "192.168.59.0/24", "11.58.0.0/24"]
OUTSIDE_IP = "11.58.0.1"
LEASE_S = 6  # the sender's lease on the router, so a renewal comes within seconds
failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)


def wait_until(what, pred, limit_s=60):
    """Waits for `pred` (a bound for the failing case only)."""
    deadline = time.monotonic() + limit_s
    while time.monotonic() < deadline:
        got = pred()
        if got:
            return got
        time.sleep(0.1)
    check(False, f"{what} (not within {limit_s} s)")
    return None


def hints(link):
    """The direct addresses a link carries, in its order."""
    public = link.split("#", 1)[-1].split(".", 1)[0].upper()
    raw = base64.b32decode(public + "=" * (-len(public) % 8))
    at = 1 + 32 + 32

    def varint():
        nonlocal at
        value, shift = 0, 0
        while True:
            b = raw[at]
            at += 1
            value |= (b & 0x7F) << shift
            shift += 7
            if b < 0x80:
                return value

    varint()  # seq
    at += 32
    out = []
    for _ in range(varint()):
        kind = varint()
        if kind == 2:
            at += varint()
            continue
        size = 4 if kind == 0 else 16
        ip = ipaddress.ip_address(raw[at:at + size])
        at += size
        out.append((str(ip), varint()))
    return out


def stderr_text(program):
    with open(program.stderr.name) as f:
        return f.read()


def link_of(program, coffer):
    view = program.invoke("share_view", {"cofferId": coffer})
    return view["link"] if view else None


def unreachable_words(program, coffer):
    return program.invoke("coffer", {"cofferId": coffer})["sharing"].get("unreachable_outside")


def received_row(program, coffer):
    return next((r for r in program.invoke("received") if r["id"] == coffer), {})


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def same_tree(source, received):
    """The received folder holds the source's files with the same bytes (and its own marks)."""
    for base, _, files in os.walk(source):
        for name in files:
            there = os.path.join(received, os.path.relpath(os.path.join(base, name), source))
            if not os.path.exists(there) or not filecmp.cmp(os.path.join(base, name), there, shallow=False):
                return False
    return True


def sockets_ours(net, program, name):
    got = subprocess.run([OFF_NETWORK, str(program.pid), *NETWORKS], stdout=subprocess.PIPE, text=True)
    check(got.returncode == 0, f"{name}'s sockets are all on the test's own network {got.stdout.strip()}")


def mapped_ports(net, router):
    return {int(p) for p in re.findall(r"dport (\d+) dnat", net.port_map_rules(router))}


def main():
    global OFF_NETWORK
    # A test runner's stop still ends the programs and deletes the namespaces.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    program, OFF_NETWORK = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    if os.geteuid() != 0:
        print("skipped: needs root for network namespaces")
        sys.exit(77)
    for tool in ("ip", "nft", "/usr/sbin/miniupnpd", "stund"):
        if not shutil.which(tool):
            print(f"skipped: {tool} is not installed (scripts/test installs it)")
            sys.exit(77)
    work = tempfile.mkdtemp(prefix="behind_router.")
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
            p = run.Program(program, os.path.join(work, name), prefix=host.argv([]),
                            env_extra={"LUMBREL_PORT_MAP_LIFETIME": str(LEASE_S),
                                       "LUMBREL_LOG": "platform::net::port_map=info"})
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
        check(isinstance(wait_until("the words", lambda: unreachable_words(sender, coffer)), str),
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
        mapped = wait_until("the outside address in the link",
                            lambda: (lambda l: l if hints(l)[0] == (OUTSIDE_IP, port) else None)(
                                link_of(sender, coffer)), limit_s=LEASE_S * 4)
        check(f"reachable from outside this network at {OUTSIDE_IP}:{port}" in stderr_text(sender),
              "the INFO line names the outside address")
        wait_until("the words go once mapped", lambda: unreachable_words(sender, coffer) is None, 10)
        receiver = start("receiver", outside)
        dest = os.path.join(work, "in")
        got = receiver.invoke("add_received", {"text": mapped, "folder": dest, "name": "Photos", "leftOut": []})
        run.wait_up_to_date(receiver, got, limit_s=120)
        check(same_tree(folder, dest), "the receive arrives byte-identical through the router")
        write(os.path.join(folder, "a.txt"), "second version\n")
        wait_until("the change arrives", lambda: same_tree(folder, dest), limit_s=120)
        sockets_ours(net, sender, "the sender")
        sockets_ours(net, receiver, "the receiver")

        # 3. The sender quits: its mapping goes. (A restart of the same sender needs its keyring
        # kept across starts, which this harness does not yet do: a new sender carries on.)
        check(port in mapped_ports(net, router), f"the router maps port {port}")
        sender.quit()
        programs.remove(sender)
        wait_until("the mapping gone after quitting", lambda: port not in mapped_ports(net, router), 30)
        sender = start("sender2", home)
        coffer = sender.invoke("send", {"name": "Photos", "paths": [folder]})
        wait_until("the new sender's outside address in its link",
                   lambda: (lambda l: l if l and hints(l)[0][0] == OUTSIDE_IP else None)(link_of(sender, coffer)),
                   limit_s=LEASE_S * 4)

        # 4. The daemon stops while sharing: the address leaves within a renewal, words back.
        daemon.stop()
        wait_until("the outside address leaves the link",
                   lambda: all(a != OUTSIDE_IP for a, _ in hints(link_of(sender, coffer) or "#")), limit_s=LEASE_S * 4)
        wait_until("the words come back", lambda: unreachable_words(sender, coffer), limit_s=LEASE_S * 4)

        # 5. A receiver behind a router of its own follows through 3 idle minutes.
        daemon.start()
        mapped = wait_until("mapped again", lambda: (lambda l: l if hints(l)[0][0] == OUTSIDE_IP else None)(
            link_of(sender, coffer)), limit_s=LEASE_S * 4)
        far = start("far", home2)
        far_dest = os.path.join(work, "far-in")
        far_coffer = far.invoke("add_received", {"text": mapped, "folder": far_dest, "name": "Photos",
                                                 "leftOut": []})
        run.wait_up_to_date(far, far_coffer, limit_s=120)
        check(same_tree(folder, far_dest), "the receiver behind its own router has it")
        time.sleep(180)  # the idle minutes are what this case is about
        write(os.path.join(folder, "a.txt"), "third version\n")
        wait_until("the next version after 3 idle minutes", lambda: same_tree(folder, far_dest), 120)
        for p, name in ((sender, "the sender"), (far, "the far receiver")):
            sockets_ours(net, p, name)
        for p in list(programs):
            p.quit()
            programs.remove(p)
        stund.proc.terminate()
    finally:
        for p in programs:
            try:
                os.kill(p.pid, 9)
            except ProcessLookupError:
                pass
        net.close()
        if not failures:
            shutil.rmtree(work, ignore_errors=True)
        else:
            print(f"kept {work}")
    print(f"{len(failures)} failed")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
