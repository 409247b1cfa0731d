"""One sender, N receivers at once, beside N rsyncs at once, same run.

Run by bench/e2e.sh --receivers N inside a network namespace where only `lo`
is up. The coffer is mixed: 2 x 128 MiB, 8 x 32 MiB, 64 x 4 MiB, 426 x 512 KiB
and 1,500 files of 0-58 KiB (about 1 GiB; --size-mb scales the counts). One
sender program serves it; N fresh receiver programs, each with its own HOME,
data folder and keyring, add its link at once, and the clock runs until the
last one is up to date. Then N `rsync -a` over ssh copy the same folder at
once through one private sshd.

    e2e_fanout_s          until the last receiver is up to date
    rsync_fanout_s        until the last rsync is done
    e2e_fanout_ratio      rsync's over ours (goal >= 1.25)
    e2e_fanout_fairness   slowest receiver over fastest (goal <= 1.3)
    e2e_fanout_sender_cpu_per_gib  sender CPU seconds per GiB received (all receivers)
    e2e_fanout_sender_peak_rss_mib while serving (its high-water mark is reset first)
    e2e_fanout_sender_rss_{anon,file}_mib  its anonymous and file-backed memory as the
                          receivers start, and the most of each while they receive
    e2e_fanout_udp_datagrams  datagrams received, and those the kernel dropped (a full buffer)
    e2e_fanout_{sender,receivers}_thread_*  CPU seconds of the busiest threads, by name

With LUMBREL_BENCH_PERF=FOLDER the sender and the first receiver are
profiled while the receivers receive (FOLDER/fanoutN-{sender,receiver0}.{data,stat,calls}).

    python3 bench/e2e/fanout.py PROGRAM WORK SIZE_MB RUNS RECEIVERS
"""
import importlib.util
import os
import random
import resource
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location("e2e_run", os.path.join(HERE, "run.py"))
run = importlib.util.module_from_spec(spec)
spec.loader.exec_module(run)

MIB = 1 << 20
# (count, smallest, largest) for 1 GiB.
MIXED = [(2, 128 * MIB, 128 * MIB), (8, 32 * MIB, 32 * MIB), (64, 4 * MIB, 4 * MIB),
         (426, 512 << 10, 512 << 10), (1500, 0, 58 << 10)]


def make_mixed(folder, size_mb):
    """Writes the mixed coffer; its size in bytes."""
    rng = random.Random(60)
    total = 0
    for kind, (count, low, high) in enumerate(MIXED):
        count = max(1, round(count * size_mb / 1024))
        sub = f"{folder}/k{kind}"
        os.makedirs(sub, exist_ok=True)
        for i in range(count):
            size = rng.randint(low, high)
            with open(f"{sub}/f{i:04d}.bin", "wb") as f:
                left = size
                while left:
                    n = min(left, 8 * MIB)
                    f.write(os.urandom(n))
                    left -= n
            total += size
    return total


def thread_cpu(pid):
    """Each thread's name and CPU seconds, by thread id."""
    out = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return out
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
            fields = run.stat_fields(f"{pid}/task/{tid}")
        except OSError:
            continue
        out[tid] = (name, (int(fields[11]) + int(fields[12])) / run.TICK)
    return out


def thread_delta(before, after, into=None):
    """Per thread name: (CPU of all its threads, of the busiest one, threads), added to `into`."""
    out = into if into is not None else {}
    for tid, (name, now) in after.items():
        used = now - before.get(tid, (name, 0.0))[1]
        total, busiest, count = out.get(name, (0.0, 0.0, 0))
        out[name] = (total + used, max(busiest, used), count + 1)
    return out


def bytes_read(pid):
    """The bytes the process's read calls have taken so far (page cache or disk)."""
    with open(f"/proc/{pid}/io") as f:
        for line in f:
            name, value = line.split(":")
            if name == "rchar":
                return int(value)
    return 0


def udp_counts():
    """The namespace's UDP counters (only the bench's programs use UDP in it)."""
    with open("/proc/net/snmp") as f:
        rows = [line.split() for line in f if line.startswith("Udp:")]
    return dict(zip(rows[0][1:], (int(v) for v in rows[1][1:])))


def reset_peak_rss(pid):
    # Writing 5 resets VmHWM to the current RSS.
    try:
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass


def rss_parts_mib(pid):
    """RssAnon and RssFile of `pid`, in MiB."""
    parts = {}
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                key, _, value = line.partition(":")
                if key in ("RssAnon", "RssFile"):
                    parts[key] = int(value.split()[0]) / 1024
    except OSError:
        pass
    return parts.get("RssAnon", 0.0), parts.get("RssFile", 0.0)


class RssSampler(threading.Thread):
    """The most anonymous and file-backed memory `pid` held while it ran."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid = pid
        self.start_anon, self.start_file = rss_parts_mib(pid)
        self.anon, self.file = self.start_anon, self.start_file
        self.stopped = threading.Event()

    def run(self):
        while not self.stopped.wait(0.2):
            anon, file = rss_parts_mib(self.pid)
            self.anon, self.file = max(self.anon, anon), max(self.file, file)

    def stop(self):
        self.stopped.set()
        self.join()


def print_threads(prefix, table, shown=6):
    for name, (total, busiest, count) in sorted(table.items(), key=lambda kv: -kv[1][0])[:shown]:
        key = "".join(ch if ch.isalnum() else "_" for ch in name)
        print(f"{prefix}_thread_{key}_cpu_s: {total:.2f} ({count} threads, busiest {busiest:.2f})")


def ours(program, work, sender, link, receivers, bytes_total):
    homes = [f"{work}/receiver{i}" for i in range(receivers)]
    dests = [f"{work}/dest{i}" for i in range(receivers)]
    progs = [run.Program(program, home) for home in homes]
    run.into_page_cache(f"{work}/src/Mixed")
    subprocess.run(["sync"], check=True)
    reset_peak_rss(sender.pid)
    sampler = RssSampler(sender.pid)
    sampler.start()
    s0 = run.own_cpu(sender.pid)
    read0 = bytes_read(sender.pid)
    st0 = thread_cpu(sender.pid)
    rt0 = [thread_cpu(p.pid) for p in progs]
    r0 = sum(run.own_cpu(p.pid) for p in progs)
    profiles = run.Profiles(f"fanout{receivers}", {"sender": sender.pid, "receiver0": progs[0].pid})
    udp0 = udp_counts()
    done = [0.0] * receivers
    coffers = [None] * receivers
    t0 = time.monotonic()
    # Every receiver adds the link at once, each from its own thread.
    def add(i):
        coffers[i] = progs[i].invoke("add_received", {"text": link, "folder": dests[i], "name": "Mixed",
                                                      "leftOut": []})
        run.wait_up_to_date(progs[i], coffers[i])
        done[i] = time.monotonic() - t0
    threads = [threading.Thread(target=add, args=(i,)) for i in range(receivers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    profiles.stop()
    udp1 = udp_counts()
    udp = {k: udp1[k] - udp0[k] for k in ("InDatagrams", "RcvbufErrors", "SndbufErrors")}
    if any(d == 0.0 for d in done):
        run.fail("a receiver did not get up to date")
    sender_cpu = run.own_cpu(sender.pid) - s0
    sender_read = bytes_read(sender.pid) - read0
    sender_threads = thread_delta(st0, thread_cpu(sender.pid))
    receiver_threads = {}
    for p, before in zip(progs, rt0):
        thread_delta(before, thread_cpu(p.pid), receiver_threads)
    receivers_cpu = sum(run.own_cpu(p.pid) for p in progs) - r0
    rss = run.peak_rss_mib(sender.pid)
    sampler.stop()
    for p in progs:
        p.quit()
    for d in dests:
        for sample in ("k0/f0000.bin", "k4/f0000.bin"):
            if not run.same_files(f"{work}/src/Mixed/{sample}", f"{d}/{sample}"):
                run.fail(f"a received file differs: {d}/{sample}")
    for path in homes + dests:
        run.remove_tree(path)
    subprocess.run(["sync"], check=True)
    gib = bytes_total * receivers / (1 << 30)
    return {"s": max(done), "fair": max(done) / min(done), "cpu_per_gib": sender_cpu / gib, "rss": rss,
            "rss_start": (sampler.start_anon, sampler.start_file), "rss_parts": (sampler.anon, sampler.file),
            "sender_cpu": sender_cpu, "sender_read": sender_read, "receivers_cpu": receivers_cpu, "sender_threads": sender_threads,
            "receiver_threads": receiver_threads, "each": sorted(done), "udp": udp}


def theirs(sshd, work, receivers):
    dests = [f"{work}/rdest{i}" for i in range(receivers)]
    run.into_page_cache(f"{work}/src/Mixed")
    subprocess.run(["sync"], check=True)
    sshd.sessions_done()
    server0 = run.children_cpu(sshd.proc.pid)
    client0 = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.monotonic()
    procs = [subprocess.Popen(["rsync", "-a", "-e", f"ssh -F {sshd.config}", f"{work}/src/Mixed/",
                               f"127.0.0.1:{d}/"], env=sshd.env) for d in dests]
    for p in procs:
        if p.wait() != 0:
            run.fail("an rsync failed")
    seconds = time.monotonic() - t0
    client1 = resource.getrusage(resource.RUSAGE_CHILDREN)
    sshd.sessions_done()
    cpu = (client1.ru_utime - client0.ru_utime + client1.ru_stime - client0.ru_stime +
           run.children_cpu(sshd.proc.pid) - server0)
    for d in dests:
        run.remove_tree(d)
    subprocess.run(["sync"], check=True)
    return seconds, cpu


def main():
    program, work, size_mb, runs, receivers = (sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]),
                                               int(sys.argv[5]))
    bytes_total = make_mixed(f"{work}/src/Mixed", size_mb)
    print(f"fanout_receivers: {receivers}", flush=True)
    print(f"fanout_coffer_mib: {bytes_total / MIB:.0f}", flush=True)
    sshd = run.Sshd(work)
    sender = run.Program(program, f"{work}/sender")
    mine, rsyncs = [], []
    try:
        link = run.served_link(sender, f"{work}/src/Mixed", "Mixed")
        for _ in range(runs):
            mine.append(ours(program, work, sender, link, receivers, bytes_total))
            rsyncs.append(theirs(sshd, work, receivers))
    finally:
        try:
            sender.quit()
        finally:
            sshd.stop()
    e2e = statistics.median(r["s"] for r in mine)
    rsync = statistics.median(r[0] for r in rsyncs)
    print(f"e2e_fanout_s: {e2e:.2f}")
    print(f"rsync_fanout_s: {rsync:.2f}")
    print(f"e2e_fanout_ratio: {rsync / e2e:.2f}")
    print(f"e2e_fanout_fairness: {statistics.median(r['fair'] for r in mine):.2f}")
    print(f"e2e_fanout_each_s: {' '.join(f'{s:.2f}' for s in mine[-1]['each'])}")
    print(f"e2e_fanout_aggregate_mib_s: {bytes_total * receivers / MIB / e2e:.0f}")
    print(f"e2e_fanout_sender_cpu_s: {statistics.median(r['sender_cpu'] for r in mine):.2f}")
    print(f"e2e_fanout_receivers_cpu_s: {statistics.median(r['receivers_cpu'] for r in mine):.2f}")
    print(f"rsync_fanout_cpu_s: {statistics.median(r[1] for r in rsyncs):.2f}")
    print(f"e2e_fanout_sender_read_per_coffer: {statistics.median(r['sender_read'] for r in mine) / bytes_total:.2f}")
    print(f"e2e_fanout_sender_cpu_per_gib: {statistics.median(r['cpu_per_gib'] for r in mine):.2f}")
    print(f"e2e_fanout_sender_peak_rss_mib: {max(r['rss'] for r in mine):.0f}")
    start, parts = mine[-1]["rss_start"], mine[-1]["rss_parts"]
    print(f"e2e_fanout_sender_rss_anon_mib: {start[0]:.0f} at the start, {parts[0]:.0f} at most")
    print(f"e2e_fanout_sender_rss_file_mib: {start[1]:.0f} at the start, {parts[1]:.0f} at most")
    udp = mine[-1]["udp"]
    print(f"e2e_fanout_udp_datagrams: {udp['InDatagrams']} received, {udp['RcvbufErrors']} dropped for a full "
          f"receive buffer, {udp['SndbufErrors']} not sent for a full send buffer")
    print_threads("e2e_fanout_sender", mine[-1]["sender_threads"])
    print_threads("e2e_fanout_receivers", mine[-1]["receiver_threads"])


if __name__ == "__main__":
    main()
