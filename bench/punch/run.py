"""bench/punch.sh's runs (see there). Needs root."""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "platform", "net", "testing"))
import nstest  # noqa: E402

testnet = nstest.testnet
NETWORKS = ["192.168.64.0/24", "192.168.65.0/24", "11.64.0.0/24"]
ROUTER_A_OUT, ROUTER_B_OUT = "11.64.0.1", "11.64.0.2"
RELAY_IP, RELAY_PORT = "11.64.0.10", 3340
GOAL_S = 5.0


def into_home(router):
    """Bytes the router has forwarded into its home so far."""
    text = router.run(["nft", "list", "counter", "inet", "lumbrel_bench", "into_home"])
    return int(re.search(r"bytes (\d+)", text).group(1))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("program")
    ap.add_argument("relay_program")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--cut", type=float, default=60)
    ap.add_argument("--logs", help="keep both programs' and the relay's logs here, with the cut's times")
    ap.add_argument("--symmetric", action="store_true", help="router B a symmetric NAT: the cut's transfer is relayed")
    a = ap.parse_args()
    a.program, a.relay_program = os.path.abspath(a.program), os.path.abspath(a.relay_program)
    if os.geteuid() != 0:
        sys.exit("bench/punch.sh needs root for network namespaces")
    work = tempfile.mkdtemp(prefix="bench_punch.")
    net = testnet.TestNet(work, prefix=f"bp{os.getpid() % 10000}")
    programs = []
    try:
        homes = nstest.two_homes(net, NETWORKS, (ROUTER_A_OUT, ROUTER_B_OUT), RELAY_IP, symmetric=a.symmetric)
        home_b, router_b = homes.home_b, homes.router_b
        for r in (homes.router_a, router_b):
            testnet.drop_unasked_input(net, r)
            # 25 ms each way on each router: 50 ms between the homes.
            subprocess.run(r.argv(["tc", "qdisc", "add", "dev", r.wan_if, "root", "netem", "delay", "12500us"]),
                           check=False, stderr=subprocess.DEVNULL)
        router_b.run(["nft", "-f", "-"], input=f"""
table inet lumbrel_bench {{
  counter into_home {{ }}
  chain forward {{
    type filter hook forward priority -30; policy accept;
    oifname "{router_b.lan_if}" counter name into_home
  }}
}}
""")
        relay, url = nstest.start_relay(net, a.relay_program, homes.relay, f"{RELAY_IP}:{RELAY_PORT}", work)
        relay_log = os.path.join(work, "relay.log")
        log_level = os.environ.get("LUMBREL_BENCH_LOG", "info")

        def start(who, host):
            return nstest.start_program(a.program, host, os.path.join(work, who), programs, [url], log=log_level)[0]

        small = os.path.join(work, "Small")
        os.makedirs(small)
        with open(os.path.join(small, "a.txt"), "wb") as f:
            f.write(b"a small coffer\n")
        big = os.path.join(work, "Big")
        os.makedirs(big)
        with open(os.path.join(big, "big.bin"), "wb") as f:
            f.write(os.urandom(256 << 20))
        sender = start("sender", homes.home_a)
        links = {}
        for name, folder in (("small", small), ("big", big)):
            coffer = sender.invoke("send", {"name": name, "paths": [folder]})
            deadline = time.monotonic() + 120
            while not links.get(name):
                links[name] = (sender.invoke("share_view", {"cofferId": coffer}) or {}).get("link")
                if time.monotonic() > deadline:
                    raise RuntimeError("no link")
                time.sleep(0.1)

        # punch_direct_s: each run a fresh receiver, so a fresh connection.
        times = []
        for i in range(a.runs):
            r = start(f"receiver-{i}", home_b)
            t0 = time.monotonic()
            r.invoke("add_received", {"text": links["small"], "folder": os.path.join(work, f"in-{i}"),
                                      "name": "Small", "leftOut": []})
            while "the connection goes direct" not in nstest.stderr_text(r):
                if time.monotonic() - t0 > 60:
                    break
                time.sleep(0.02)
            times.append(time.monotonic() - t0)
            r.quit()
            programs.remove(r)
        if times:
            punch = statistics.median(times)
            print(f"punch_direct_runs_s: {' '.join(f'{t:.2f}' for t in times)}")
            print(f"punch_direct_s: {punch:.2f}")
            print(f"punch_direct_over_goal: {punch / GOAL_S:.2f}")

        # resume_after_cut_s: a big receive, cut once bytes flow (direct, unless --symmetric),
        # restored after --cut.
        r = start("receiver-big", home_b)
        r.invoke("add_received", {"text": links["big"], "folder": os.path.join(work, "in-big"), "name": "Big",
                                  "leftOut": []})
        t0 = time.monotonic()
        while into_home(router_b) < (64 << 20) and time.monotonic() - t0 < 120:
            time.sleep(0.05)
        router_b.run(["nft", "-f", "-"], input="""
table inet lumbrel_cut {
  chain forward {
    type filter hook forward priority -40; policy drop;
  }
}
""")
        cut_at = time.time()
        time.sleep(a.cut)
        before = into_home(router_b)
        router_b.run(["nft", "delete", "table", "inet", "lumbrel_cut"])
        restored = time.monotonic()
        restored_at = time.time()
        resume = None
        while time.monotonic() - restored < 300:
            if into_home(router_b) - before > (256 << 10):
                resume = time.monotonic() - restored
                break
            time.sleep(0.02)
        print(f"resume_after_cut_s: {resume:.2f}" if resume is not None else "resume_after_cut_s: none within 300 s")
        if resume is not None:
            print(f"resume_over_goal: {resume / GOAL_S:.2f}")
        print(f"went_back_direct: {nstest.stderr_text(r).count('the connection goes direct')}")
        if a.logs:
            os.makedirs(a.logs, exist_ok=True)
            stamp = lambda t: time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(t)) + f".{int(t % 1 * 1e6):06d}Z"
            with open(os.path.join(a.logs, "times"), "w") as f:
                f.write(f"cut {stamp(cut_at)}\nrestored {stamp(restored_at)}\n")
            for name, text in (("receiver.log", nstest.stderr_text(r)), ("sender.log", nstest.stderr_text(sender))):
                with open(os.path.join(a.logs, name), "w") as f:
                    f.write(text)
            shutil.copy(relay_log, os.path.join(a.logs, "relay.log"))
        print(f"load: {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f} {os.getloadavg()[2]:.2f}")
        for p in list(programs):
            p.quit()
            programs.remove(p)
    finally:
        for p in programs:
            try:
                os.kill(p.pid, 9)
            except ProcessLookupError:
                pass
        net.close()
        shutil.rmtree(work, ignore_errors=True)


main()
