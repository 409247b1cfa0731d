"""What the tests on a network of namespaces (testnet.py) share: their checks, their
waits, reading a link's hints, the two homes behind routers with a relay outside, starting
a relay and a program there, and starting and ending such a test.

    import nstest
    from nstest import check, wait_until
    work = nstest.begin("behind_router", ("ip", "nft"))   # exits 77 (skipped) without root or a tool
    net = nstest.testnet.TestNet(work)
    programs = []
    try:
        ...
    finally:
        nstest.finish(net, programs, work)                 # exits 1 if a check failed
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
import types

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, HERE)
import testnet  # noqa: E402

_spec = importlib.util.spec_from_file_location("e2e_run", os.path.join(ROOT, "bench", "e2e", "run.py"))
run = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(run)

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


def begin(name, tools):
    """Skips (exit 77) without root or one of `tools`; else a new work folder. A test
    runner's stop still ends the programs and deletes the namespaces (by `finish`)."""
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    if os.geteuid() != 0:
        print("skipped: needs root for network namespaces")
        sys.exit(77)
    for tool in tools:
        if not shutil.which(tool):
            print(f"skipped: {tool} is not installed (scripts/test installs it)")
            sys.exit(77)
    return tempfile.mkdtemp(prefix=name + ".")


def finish(net, programs, work, last=True):
    """Called in the test's `finally`: kills the programs still running and deletes the
    namespaces. An exception on its way (a stop, a fault in the test) keeps `work` and goes
    on; else, when this was the test's `last` network, the test ends (see `end`)."""
    raised = sys.exc_info()[0] is not None
    for p in programs:
        try:
            os.kill(p.pid, 9)
        except ProcessLookupError:
            pass
    net.close()
    if raised:
        print(f"kept {work}")
    elif last:
        end(work)


def end(work):
    """Ends the test with its outcome: `work` is kept only if a check failed."""
    if failures:
        print(f"kept {work}")
    else:
        shutil.rmtree(work, ignore_errors=True)
    print(f"{len(failures)} failed")
    sys.exit(1 if failures else 0)


def two_homes(net, networks, outside, relay_ip, symmetric=False):
    """Two homes, each behind its own masquerading router, and a relay host outside:

        homea .2 -- lana -- routera .1 / outside[0] -- wan -- relay relay_ip
        homeb .2 -- lanb -- routerb .1 / outside[1] --

    `networks` are lana's, lanb's and wan's /24 in that order; `symmetric` makes router B a
    symmetric NAT. The hosts and routers, by name."""
    lan_a, lan_b, wan = (net.network(n, c) for n, c in zip(("lana", "lanb", "wan"), networks))
    inside = [str(ipaddress.ip_network(c).network_address + i) for c in networks[:2] for i in (1, 2)]
    got = types.SimpleNamespace(home_a=net.host("homea"), home_b=net.host("homeb"), relay=net.host("relay"))
    net.join(got.home_a, lan_a, inside[1])
    net.join(got.home_b, lan_b, inside[3])
    got.router_a = net.router("routera", lan_a, inside[0], wan, outside[0])
    got.router_b = net.router("routerb", lan_b, inside[2], wan, outside[1], symmetric=symmetric)
    net.route_default(got.home_a, inside[0])
    net.route_default(got.home_b, inside[2])
    net.join(got.relay, wan, relay_ip)
    return got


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


def start_relay(net, relay_program, host, listen, work, name="relay", key=None):
    """Starts lumbrel-relay on `host` at `listen` ("ADDR:PORT") with a key of its own made in
    `work` (`key`.key, else `name`.key: a relay started again with its key keeps its URL); its
    log is `work`/`name`.log. The process and the relay's URL."""
    log_path = os.path.join(work, f"{name}.log")
    with open(log_path, "w") as log:
        proc = net.spawn(host, [relay_program, "--listen", listen, "--key", os.path.join(work, f"{key or name}.key")],
                         stdout=log, stderr=subprocess.STDOUT)
    return proc, relay_url(log_path, proc)


def count_arrivals(router, relay_ip, relay_port, other_router=None):
    """Counters on `router` of what comes in from outside: TCP from the relay and, with
    `other_router`, UDP from that router (the direct path)."""
    direct = (f'iifname "{router.wan_if}" ip saddr {other_router} meta l4proto udp counter name direct'
              if other_router else "")
    rules = f"""
table inet lumbrel_count {{
  chain forward {{
    type filter hook forward priority -20; policy accept;
    {direct}
    iifname "{router.wan_if}" ip saddr {relay_ip} tcp sport {relay_port} counter name relayed
  }}
  counter direct {{ }}
  counter relayed {{ }}
}}
"""
    router.run(["nft", "-f", "-"], input=rules)


def arrivals(router):
    """The bytes `count_arrivals` counted: {"direct": n, "relayed": n}."""
    out = {}
    for name in ("direct", "relayed"):
        text = router.run(["nft", "list", "counter", "inet", "lumbrel_count", name])
        out[name] = int(re.search(r"bytes (\d+)", text).group(1))
    return out


def start_program(program, host, home, programs, urls, off=False, log="info"):
    """Starts `program` on `host` with its data in `home`, adds it to `programs` and gives it
    the relay setting (`urls`, `off`). The program and what `set_relays` answered."""
    p = run.Program(program, home, prefix=host.argv([]), env_extra={"LUMBREL_LOG": log})
    programs.append(p)
    return p, p.invoke("set_relays", {"urls": urls, "off": off})


def link_hints(link):
    """A link's hints in its order: (address, port) for a direct one, the URL for a relay."""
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
            size = varint()
            out.append(raw[at:at + size].decode())
            at += size
            continue
        size = 4 if kind == 0 else 16
        ip = ipaddress.ip_address(raw[at:at + size])
        at += size
        out.append((str(ip), varint()))
    return out


def hints(link):
    """The direct addresses a link carries, in its order."""
    return [h for h in link_hints(link) if isinstance(h, tuple)]


def relay_urls(link):
    """The relay URLs a link carries, in its order."""
    return [h for h in link_hints(link) if isinstance(h, str)]


def link_of(program, coffer):
    view = program.invoke("share_view", {"cofferId": coffer})
    return view["link"] if view else None


def received_row(program, coffer):
    return next((r for r in program.invoke("received") if r["id"] == coffer), {})


def outside_words(program, coffer):
    """The sending view's words that receivers outside this network cannot reach the coffer."""
    return program.invoke("coffer", {"cofferId": coffer})["sharing"].get("unreachable_outside")


def stderr_text(program):
    with open(program.stderr.name) as f:
        return f.read()


def write(path, data):
    with open(path, "wb" if isinstance(data, bytes) else "w") as f:
        f.write(data)


def same_tree(source, received):
    """The received folder holds the source's files with the same bytes (and its own marks)."""
    for base, _, files in os.walk(source):
        for name in files:
            there = os.path.join(received, os.path.relpath(os.path.join(base, name), source))
            if not os.path.exists(there) or not filecmp.cmp(os.path.join(base, name), there, shallow=False):
                return False
    return True


def sockets_ours(off_network, networks, program, name):
    """Every socket of `program` is on one of the test's own `networks`."""
    got = subprocess.run([off_network, str(program.pid), *networks], stdout=subprocess.PIPE, text=True)
    check(got.returncode == 0, f"{name}'s sockets are all on the test's own network {got.stdout.strip()}")


def mapped_ports(net, router):
    """The ports the router's daemon maps (its NAT rules)."""
    return {int(p) for p in re.findall(r"dport (\d+) dnat", net.port_map_rules(router))}


def link_when(program, coffer, pred, what, limit_s=60):
    """Waits for a link of the coffer that `pred` accepts; that link."""
    return wait_until(what, lambda: (lambda l: l if l and pred(l) else None)(link_of(program, coffer)), limit_s)


def receive(receiver, link, dest, name="Photos", limit_s=120):
    """Adds `link` to `receiver` into `dest` and waits until it is up to date; the coffer's id."""
    got = receiver.invoke("add_received", {"text": link, "folder": dest, "name": name, "leftOut": []})
    run.wait_up_to_date(receiver, got, limit_s=limit_s)
    return got


def receive_and_follow(receiver, link, source, dest, how, limit_s=120):
    """`receiver` adds `link` into `dest`: the files arrive byte-identical to `source`, and so
    does a change made to it after."""
    receive(receiver, link, dest, limit_s=limit_s)
    check(same_tree(source, dest), f"the receive arrives byte-identical {how}")
    write(os.path.join(source, "a.txt"), "second version\n")
    wait_until(f"the change arrives {how}", lambda: same_tree(source, dest), limit_s=limit_s)


def quit_all(programs):
    """Quits the programs in turn (each says goodbye to its peers and gateway)."""
    for p in list(programs):
        p.quit()
        programs.remove(p)
