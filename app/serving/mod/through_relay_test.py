"""Two homes behind their own routers that let out nothing but TCP to a relay: a sender in
one, a receiver in the other, two real programs and a real lumbrel-relay, on a network of
namespaces the test makes itself (platform/net/testing/testnet.py).

    homeA 192.168.60.2 -- lanA -- routerA -- wan 11.60.0.0/24 -- relay 11.60.0.10 (TCP 3340)
    homeB 192.168.61.2 -- lanB -- routerB --

Both routers masquerade and drop every packet going out except TCP to the relay's port,
so the homes cannot reach each other directly (no UDP leaves either). The programs' relay
settings are set through their `set_relays` command. A receiver with relays off cannot
connect and says so. Every address is the test's own; the programs' sockets are checked
against them. Needs root, nftables and ip; exits 77 (skipped) without them.

    python3 app/serving/mod/through_relay_test.py PROGRAM RELAY_PROGRAM OFF_NETWORK
"""
import base64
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
import filters  # noqa: E402
import testnet  # noqa: E402

spec = importlib.util.spec_from_file_location("e2e_run", os.path.join(ROOT, "bench", "e2e", "run.py"))
run = importlib.util.module_from_spec(spec)
spec.loader.exec_module(run)

NETWORKS = ["192.168.60.0/24", "192.168.61.0/24", "11.60.0.0/24"]
RELAY_IP, RELAY_PORT = "11.60.0.10", 3340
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


def relay_urls(link):
    """The relay URLs (hints of tag 2) a link carries, in its order."""
    public = link.split("#", 1)[-1].split(".", 1)[0].upper()
    raw = base64.b32decode(public + "=" * (-len(public) % 8))
    pos = [1 + 32 + 32]

    def varint():
        value, shift = 0, 0
        while True:
            b = raw[pos[0]]
            pos[0] += 1
            value |= (b & 0x7F) << shift
            shift += 7
            if b < 0x80:
                return value

    varint()  # seq
    pos[0] += 32
    urls = []
    for _ in range(varint()):
        tag = varint()
        if tag == 2:
            size = varint()
            urls.append(raw[pos[0]:pos[0] + size].decode())
            pos[0] += size
        else:
            pos[0] += 4 if tag == 0 else 16
            varint()  # port
    return urls


def link_of(program, coffer):
    view = program.invoke("share_view", {"cofferId": coffer})
    return view["link"] if view else None


def received_row(program, coffer):
    return next((r for r in program.invoke("received") if r["id"] == coffer), {})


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
    work = tempfile.mkdtemp(prefix="through_relay.")
    net = testnet.TestNet(work)
    programs = []
    try:
        lan_a, lan_b = net.network("lana", NETWORKS[0]), net.network("lanb", NETWORKS[1])
        wan = net.network("wan", NETWORKS[2])
        home_a, home_b = net.host("homea"), net.host("homeb")
        net.join(home_a, lan_a, "192.168.60.2")
        net.join(home_b, lan_b, "192.168.61.2")
        router_a = net.router("routera", lan_a, "192.168.60.1", wan, "11.60.0.1")
        router_b = net.router("routerb", lan_b, "192.168.61.1", wan, "11.60.0.2")
        net.route_default(home_a, "192.168.60.1")
        net.route_default(home_b, "192.168.61.1")
        for router in (router_a, router_b):
            filters.let_out_only_tcp_to(router, RELAY_IP, RELAY_PORT)
        relay_host = net.host("relay")
        net.join(relay_host, wan, RELAY_IP)
        relay_log = os.path.join(work, "relay.log")
        with open(relay_log, "w") as log:
            relay = net.spawn(relay_host, [relay_program, "--listen", f"{RELAY_IP}:{RELAY_PORT}",
                                           "--key", os.path.join(work, "relay.key")],
                              stdout=log, stderr=subprocess.STDOUT)
        url = relay_url(relay_log, relay)

        def start(name, host, urls, off=False):
            p = run.Program(program, os.path.join(work, name), prefix=host.argv([]))
            programs.append(p)
            view = p.invoke("set_relays", {"urls": urls, "off": off})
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
        link = wait_until("a link naming the relay",
                          lambda: (lambda l: l if l and relay_urls(l)[:1] == [url] else None)(link_of(sender, coffer)))

        # 2. Through the relay alone: byte-identical, and a change follows.
        receiver = start("receiver", home_b, [url])
        dest = os.path.join(work, "in")
        got = receiver.invoke("add_received", {"text": link, "folder": dest, "name": "Photos", "leftOut": []})
        run.wait_up_to_date(receiver, got, limit_s=180)
        check(same_tree(folder, dest), "the receive arrives byte-identical through the relay")
        write(os.path.join(folder, "a.txt"), b"second version\n")
        wait_until("the change arrives through the relay", lambda: same_tree(folder, dest), limit_s=120)
        for p, name in ((sender, "the sender"), (receiver, "the receiver")):
            out = subprocess.run([off_network, str(p.pid), *NETWORKS], stdout=subprocess.PIPE, text=True)
            check(out.returncode == 0, f"{name}'s sockets are all on the test's own network {out.stdout.strip()}")

        # 3. Relays off on a receiver: it cannot connect and says so.
        local = start("local", home_b, [url], off=True)
        local_coffer = local.invoke("add_received", {"text": link, "folder": os.path.join(work, "local-in"),
                                                     "name": "Photos", "leftOut": []})
        words = wait_until("the receiver with relays off says it cannot reach the sender",
                           lambda: (lambda r: r if "Cannot reach the sender" in str(r) else None)(
                               received_row(local, local_coffer)), limit_s=120)
        check(words is not None and words.get("state") != "up_to_date", f"relays off, it does not connect: {words}")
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
        if not failures:
            shutil.rmtree(work, ignore_errors=True)
        else:
            print(f"kept {work}")
    print(f"{len(failures)} failed")
    sys.exit(1 if failures else 0)


main()
