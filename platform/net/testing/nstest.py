"""What the tests on a network of namespaces (testnet.py) share: their checks, their
waits, reading a link's hints, and starting and ending such a test.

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


def finish(net, programs, work):
    """Called in the test's `finally`: kills the programs still running and deletes the
    namespaces. An exception on its way (a stop, a fault in the test) keeps `work` and goes
    on; else `work` is kept only if a check failed, and the test exits with its outcome."""
    raised = sys.exc_info()[0] is not None
    for p in programs:
        try:
            os.kill(p.pid, 9)
        except ProcessLookupError:
            pass
    net.close()
    if failures or raised:
        print(f"kept {work}")
    else:
        shutil.rmtree(work, ignore_errors=True)
    if raised:
        return
    print(f"{len(failures)} failed")
    sys.exit(1 if failures else 0)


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
