"""Two homes behind their own routers, both letting UDP out: a sender in one, a receiver in
the other, two real programs and a real lumbrel-relay on a network of namespaces the test
makes itself (platform/net/testing/testnet.py).

    homeA 192.168.62.2 -- lanA -- routerA 11.62.0.1 -- wan 11.62.0.0/24 -- relay 11.62.0.10 (TCP 3340)
    homeB 192.168.63.2 -- lanB -- routerB 11.62.0.2 --

Neither home can be reached from outside (the routers let in only what belongs to a flow
from inside), so the receive begins through the relay. Then:
1. both routers keep a flow's port (endpoint-independent mapping): the ends punch a hole and
   the connection goes direct, and most bytes cross the routers as UDP between them (the
   routers' own counters say so), byte-identical; with UDP between the homes cut, the
   connection goes back to the relay and a change still arrives;
2. router B gives each flow a random port (a symmetric NAT): no hole can be punched, the
   connection stays on the relay, and the receive arrives byte-identical.
Every address is the test's own; the programs' sockets are checked against them. Needs
root, nftables and ip; exits 77 (skipped) without them.

    python3 app/serving/mod/hole_punch_test.py PROGRAM RELAY_PROGRAM OFF_NETWORK
"""
import filecmp
import importlib.util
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

NETWORKS = ["192.168.62.0/24", "192.168.63.0/24", "11.62.0.0/24"]
ROUTER_A_OUT, ROUTER_B_OUT = "11.62.0.1", "11.62.0.2"
RELAY_IP, RELAY_PORT = "11.62.0.10", 3340
BIG = 48 << 20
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


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def same_tree(source, received):
    for base, _, files in os.walk(source):
        for name in files:
            there = os.path.join(received, os.path.relpath(os.path.join(base, name), source))
            if not os.path.exists(there) or not filecmp.cmp(os.path.join(base, name), there, shallow=False):
                return False
    return True


def relay_url(log_path, proc):
    """The URL lumbrel-relay logs once it listens."""
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        with open(log_path) as f:
            m = re.search(r'url="?(https://[^ "]+)', f.read())
        if m:
            return m.group(1)
        if proc.poll() is not None:
            break
        time.sleep(0.05)
    raise RuntimeError(f"lumbrel-relay did not start: see {log_path}")


def count_arrivals(router):
    """Counters on `router` of what comes in from outside: UDP from the other router, TCP
    from the relay."""
    rules = f"""
table inet lumbrel_count {{
  chain forward {{
    type filter hook forward priority -20; policy accept;
    iifname "{router.wan_if}" ip saddr {ROUTER_A_OUT} meta l4proto udp counter name direct
    iifname "{router.wan_if}" ip saddr {RELAY_IP} tcp sport {RELAY_PORT} counter name relayed
  }}
  counter direct {{ }}
  counter relayed {{ }}
}}
"""
    router.run(["nft", "-f", "-"], input=rules)


def arrivals(router):
    out = {}
    for name in ("direct", "relayed"):
        text = router.run(["nft", "list", "counter", "inet", "lumbrel_count", name])
        out[name] = int(re.search(r"bytes (\d+)", text).group(1))
    return out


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


def log_of(program):
    program.stderr.flush()
    with open(program.stderr.name, errors="replace") as f:
        return f.read()


def scenario(program, relay_program, off_network, work, symmetric):
    name = "symmetric" if symmetric else "independent"
    net = testnet.TestNet(work, prefix=f"lp{os.getpid() % 10000}{'s' if symmetric else 'i'}")
    programs = []
    try:
        lan_a, lan_b = net.network("lana", NETWORKS[0]), net.network("lanb", NETWORKS[1])
        wan = net.network("wan", NETWORKS[2])
        home_a, home_b = net.host("homea"), net.host("homeb")
        net.join(home_a, lan_a, "192.168.62.2")
        net.join(home_b, lan_b, "192.168.63.2")
        router_a = net.router("routera", lan_a, "192.168.62.1", wan, ROUTER_A_OUT)
        router_b = net.router("routerb", lan_b, "192.168.63.1", wan, ROUTER_B_OUT, symmetric=symmetric)
        for r in (router_a, router_b):
            testnet.drop_unasked_input(net, r)
        net.route_default(home_a, "192.168.62.1")
        net.route_default(home_b, "192.168.63.1")
        count_arrivals(router_b)
        relay_host = net.host("relay")
        net.join(relay_host, wan, RELAY_IP)
        relay_log = os.path.join(work, f"relay-{name}.log")
        with open(relay_log, "w") as log:
            relay = net.spawn(relay_host, [relay_program, "--listen", f"{RELAY_IP}:{RELAY_PORT}",
                                           "--key", os.path.join(work, f"relay-{name}.key")],
                              stdout=log, stderr=subprocess.STDOUT)
        url = relay_url(relay_log, relay)

        def start(who, host):
            p = run.Program(program, os.path.join(work, f"{who}-{name}"), prefix=host.argv([]),
                            env_extra={"LUMBREL_LOG": "info"})
            programs.append(p)
            p.invoke("set_relays", {"urls": [url], "off": False})
            return p

        folder = os.path.join(work, f"Photos-{name}")
        os.makedirs(os.path.join(folder, "album"))
        write(os.path.join(folder, "a.txt"), b"first version\n")
        write(os.path.join(folder, "album", "big.bin"), os.urandom(BIG))
        for i in range(10):
            write(os.path.join(folder, "album", f"small-{i}.txt"), f"small {i}\n".encode() * (i + 1))

        sender = start("sender", home_a)
        coffer = sender.invoke("send", {"name": "Photos", "paths": [folder]})
        link = wait_until("the sender's link", lambda: (sender.invoke("share_view", {"cofferId": coffer}) or {}).get("link"))
        receiver = start("receiver", home_b)
        dest = os.path.join(work, f"in-{name}")
        got = receiver.invoke("add_received", {"text": link, "folder": dest, "name": "Photos", "leftOut": []})
        run.wait_up_to_date(receiver, got, limit_s=240)
        check(same_tree(folder, dest), f"{name}: the receive arrives byte-identical")
        counts = arrivals(router_b)
        went_direct = "the connection goes direct" in log_of(receiver)
        print(f"{name}: bytes into home B direct {counts['direct']}, through the relay {counts['relayed']}")
        if not symmetric:
            check(went_direct, f"{name}: the receiver's connection went direct")
            check(counts["direct"] > BIG // 2 and counts["direct"] > counts["relayed"],
                  f"{name}: most bytes came direct ({counts})")
            # The direct path gone: the connection goes back to the relay, and a change arrives.
            cut_udp(router_b, True)
            write(os.path.join(folder, "album", "after-cut.bin"), os.urandom(2 << 20))
            wait_until(f"{name}: the change arrives with UDP between the homes cut",
                       lambda: same_tree(folder, dest), limit_s=180)
            print(f"{name}: with UDP cut, the receiver's connection went back to the relay: "
                  f"{'the connection goes through the relay' in log_of(receiver)}")
            cut_udp(router_b, False)
        else:
            check(not went_direct, f"{name}: the receiver's connection stayed on the relay")
            check(counts["relayed"] > BIG and counts["direct"] < (256 << 10),
                  f"{name}: the bytes came through the relay ({counts})")
        for p, who in ((sender, "the sender"), (receiver, "the receiver")):
            out = subprocess.run([off_network, str(p.pid), *NETWORKS], stdout=subprocess.PIPE, text=True)
            check(out.returncode == 0, f"{name}: {who}'s sockets are all on the test's own network {out.stdout.strip()}")
        for p in list(programs):
            p.quit()
            programs.remove(p)
        net.stop(relay)
    finally:
        for p in programs:
            try:
                os.kill(p.pid, 9)
            except ProcessLookupError:
                pass
        net.close()


def main():
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    program, relay_program, off_network = (os.path.abspath(a) for a in sys.argv[1:4])
    if os.geteuid() != 0:
        print("skipped: needs root for network namespaces")
        sys.exit(77)
    for tool in ("ip", "nft"):
        if not shutil.which(tool):
            print(f"skipped: {tool} is not installed (scripts/test installs it)")
            sys.exit(77)
    work = tempfile.mkdtemp(prefix="hole_punch.")
    try:
        for symmetric in (False, True):
            scenario(program, relay_program, off_network, work, symmetric)
    finally:
        if not failures:
            shutil.rmtree(work, ignore_errors=True)
        else:
            print(f"kept {work}")
    print(f"{len(failures)} failed")
    sys.exit(1 if failures else 0)


main()
