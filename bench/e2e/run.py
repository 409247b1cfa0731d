"""Receiving through two real programs beside rsync over ssh and scp, same run.

Run by bench/e2e.sh inside a network namespace where only `lo` is up. One
sender program serves two coffers (one large file; many small files); for
each run a fresh receiver program adds the coffer and the clock runs from
`add_received` until the received list says up to date. Each program has its
own HOME, data folder, D-Bus session and keyring (with_keyring.sh). rsync -a
over ssh and scp -r copy the same folders to the same disk through a private
sshd on 127.0.0.1 whose host key and config live in the work folder. Before
each run the source is read into the page cache and the destination is
removed and synced. CPU is each process's own user + system time over the
run (for rsync and scp: the client with its ssh, and the server side under
sshd). Disk is what the work folder's device wrote while each ran.

The default run is one large file, many files of 256 KiB and a tiny tree
(20,000 files of 4 KiB in 200 folders); each longer shape (shapes.py) runs
alone when asked for.

    python3 bench/e2e/run.py PROGRAM WORK SHAPE SIZE_MB RUNS TREE_FILES [LIMIT_MB_S]
      SHAPE: default, large (the one file alone), sparse, tree or tree_publish (its sender alone)
"""
import getpass
import importlib.util
import json
import os
import queue
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import threading
import time

TICK = os.sysconf("SC_CLK_TCK")
KEYRING = os.path.abspath("platform/secrets/testing/with_keyring.sh")


def fail(message):
    raise SystemExit(f"bench/e2e.sh: {message}")


def stat_fields(pid):
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()


def own_cpu(pid):
    """The process's user + system seconds, all its threads."""
    fields = stat_fields(pid)
    return (int(fields[11]) + int(fields[12])) / TICK


def children_cpu(pid):
    """User + system seconds of the process's children it has waited for."""
    fields = stat_fields(pid)
    return (int(fields[13]) + int(fields[14])) / TICK


def peak_rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for row in f:
            if row.startswith("VmHWM:"):
                return int(row.split()[1]) / 1024
    return 0.0


def remove_tree(path):
    # Where the disk discards freed blocks every unlink waits for the device,
    # so thousands of files go faster removed side by side.
    if os.path.exists(path):
        subprocess.run(f"find '{path}' -type f -print0 | xargs -0 -r -P 8 -n 128 rm -f", shell=True, check=True)
        shutil.rmtree(path, ignore_errors=True)


def into_page_cache(folder):
    subprocess.run(f"find '{folder}' -type f -print0 | xargs -0 -r cat > /dev/null", shell=True, check=True)


class Program:
    """The program in the headless shell, in its own D-Bus session and keyring."""

    def __init__(self, program, home, prefix=(), env_extra=None):
        """`prefix` runs the whole (keyring and program) under another command, such as
        `ip netns exec NS` for a host of a test network."""
        os.makedirs(home, exist_ok=True)
        self.home = home
        env = dict(os.environ)
        env.update({"LUMBREL_DATA_DIR": f"{home}/data", "LUMBREL_SHELL": "headless", "NO_COLOR": "1"})
        for name in ("XDG_DATA_HOME", "LOCALAPPDATA", "DISPLAY", "WAYLAND_DISPLAY", "LUMBREL_LOG", "APPIMAGE"):
            env.pop(name, None)
        env.update(env_extra or {})
        pid_file = f"{home}/pid"
        self.stderr = open(f"{home}/stderr", "w")
        # with_keyring.sh gives the program a throw-away HOME of its own; the
        # shell in between tells which process is the program.
        self.proc = subprocess.Popen([*prefix, KEYRING, "sh", "-c", 'echo $$ > "$0"; exec "$1"', pid_file, program],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.stderr,
                                     env=env, cwd=home, text=True, bufsize=1)
        # The program writes events all the time, not only answers: its output
        # is read as it comes, or once the pipe is full the program waits on
        # it and serves nothing more.
        self.lines = queue.Queue()
        # Set when the program says its received list changed, as its window hears it.
        self.received_changed = threading.Event()
        threading.Thread(target=self.read_output, daemon=True).start()
        self.next_id = 1
        self.wait_ready()
        with open(pid_file) as f:
            self.pid = int(f.read())

    def read_output(self):
        for text in self.proc.stdout:
            if '"received-changed"' in text:
                self.received_changed.set()
            self.lines.put(text)
        self.lines.put("")

    def line(self):
        text = self.lines.get()
        if not text:
            self.stderr.flush()
            with open(self.stderr.name) as log:
                fail(f"the program ended:\n{log.read()[-2000:]}")
        try:
            return json.loads(text)
        except json.JSONDecodeError:
            return {"type": "text", "text": text}

    def wait_ready(self):
        while self.line().get("type") != "ready":
            pass

    def invoke(self, cmd, args=None):
        ident = self.next_id
        self.next_id += 1
        self.proc.stdin.write(json.dumps({"type": "invoke", "id": ident, "window": "main", "cmd": cmd,
                                          "args": args or {}}) + "\n")
        while True:
            got = self.line()
            if got.get("type") == "answer" and got.get("id") == ident:
                if not got.get("ok"):
                    fail(f"{cmd}: {got}")
                return got.get("value")

    def quit(self):
        # The program may end before its answer is written: only its exit counts.
        self.proc.stdin.write(json.dumps({"type": "invoke", "id": 0, "window": "main", "cmd": "quit",
                                          "args": {}}) + "\n")
        self.proc.stdin.flush()
        try:
            self.proc.wait(timeout=120)
        except subprocess.TimeoutExpired:
            print(f"bench/e2e.sh: the program in {self.home} did not quit within 120 s; killed", file=sys.stderr)
            os.kill(self.pid, 9)
            self.proc.wait(timeout=60)
        self.stderr.close()


def served_link(sender, folder, name, limit_s=600):
    """Sends `folder` and waits until it is shared with a link."""
    coffer = sender.invoke("send", {"name": name, "paths": [folder]})
    deadline = time.monotonic() + limit_s
    while time.monotonic() < deadline:
        on = any(row["id"] == coffer and row["sharing"] == "on" for row in sender.invoke("coffers"))
        view = sender.invoke("share_view", {"cofferId": coffer})
        if on and view and view.get("link"):
            return view["link"]
        time.sleep(0.05)
    fail(f"{name} was not shared within {limit_s} s")


def wait_up_to_date(receiver, coffer, limit_s=600):
    """Looks at the received list when the program says it changed (and each
    second besides), as its window does. Asked every few milliseconds, the
    receiver would spend CPU on answering for as long as a receive runs: a
    slow receive would seem to cost more per byte than it does."""
    deadline = time.monotonic() + limit_s
    row = {}
    while time.monotonic() < deadline:
        receiver.received_changed.clear()
        row = next((r for r in receiver.invoke("received") if r["id"] == coffer), {})
        if row.get("state") == "up_to_date":
            return
        receiver.received_changed.wait(1.0)
    os.kill(receiver.pid, 9)
    fail(f"not up to date {limit_s} s after add_received: {row}")


def same_files(a, b):
    """The two trees hold the same names with the same bytes."""
    got = subprocess.run(["diff", "-rq", a, b], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return got.returncode == 0


class Sshd:
    """A private sshd on 127.0.0.1: its own host key, keys and config, nothing of /etc/ssh."""

    def __init__(self, work):
        d = f"{work}/ssh"
        os.makedirs(f"{d}/home", mode=0o700)
        for key in ("host_ed25519", "id_ed25519"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", f"{d}/{key}"], check=True)
        shutil.copy(f"{d}/id_ed25519.pub", f"{d}/authorized_keys")
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        with open(f"{d}/sshd_config", "w") as f:
            f.write(f"""Port {port}
ListenAddress 127.0.0.1
HostKey {d}/host_ed25519
PidFile {d}/sshd.pid
AuthorizedKeysFile {d}/authorized_keys
ModuliFile {d}/moduli
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
UseDNS no
PrintMotd no
PrintLastLog no
Subsystem sftp internal-sftp
""")
        with open(f"{d}/ssh_config", "w") as f:
            f.write(f"""Host *
  Port {port}
  User {getpass.getuser()}
  IdentityFile {d}/id_ed25519
  IdentitiesOnly yes
  UserKnownHostsFile {d}/known_hosts
  GlobalKnownHostsFile /dev/null
  StrictHostKeyChecking accept-new
  BatchMode yes
""")
        self.config = f"{d}/ssh_config"
        # The client side keeps nothing in the user's own home.
        self.env = dict(os.environ, HOME=f"{d}/home")
        self.log = open(f"{d}/sshd.log", "w")
        self.proc = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", f"{d}/sshd_config"],
                                     stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log)
        deadline = time.monotonic() + 10
        while True:
            if subprocess.run(["ssh", "-F", self.config, "127.0.0.1", "true"], env=self.env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0:
                break
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                with open(f"{d}/sshd.log") as log:
                    fail(f"the private sshd did not answer:\n{log.read()[-2000:]}")
            time.sleep(0.1)

    def sessions_done(self):
        """Waits until sshd has reaped every session, so their CPU is counted."""
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            children = [p for p in os.listdir("/proc") if p.isdigit() and self._parent(p) == self.proc.pid]
            if not children:
                return
            time.sleep(0.02)

    @staticmethod
    def _parent(pid):
        try:
            return int(stat_fields(pid)[1])
        except (OSError, IndexError, ValueError):
            return None

    def timed(self, argv):
        """Runs one copy; its wall seconds and the CPU of client and server."""
        self.sessions_done()
        server0 = children_cpu(self.proc.pid)
        client0 = resource.getrusage(resource.RUSAGE_CHILDREN)
        t0 = time.monotonic()
        subprocess.run(argv, env=self.env, check=True)
        seconds = time.monotonic() - t0
        client1 = resource.getrusage(resource.RUSAGE_CHILDREN)
        self.sessions_done()
        cpu = (client1.ru_utime - client0.ru_utime + client1.ru_stime - client0.ru_stime +
               children_cpu(self.proc.pid) - server0)
        return seconds, cpu

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)
        self.log.close()


def disk_written_mib(folder):
    """MiB written so far by the block device that holds `folder`."""
    dev = os.stat(folder).st_dev
    try:
        with open(f"/sys/dev/block/{os.major(dev)}:{os.minor(dev)}/stat") as f:
            return int(f.read().split()[6]) / 2048  # 512-byte sectors
    except OSError:
        return float("nan")


def load_average():
    return os.getloadavg()[0]


def free_mib(folder):
    st = os.statvfs(folder)
    return st.f_bavail * st.f_frsize / 2**20


class Profiles:
    """With LUMBREL_BENCH_PERF=FOLDER, each program's samples (perf record),
    its counts of system calls, context switches and faults, and of the
    system calls a packet may make, one by one (perf stat), while ours runs,
    into FOLDER/SHAPE-SIDE.{data,stat,calls}. Nothing otherwise."""

    CALLS = ("epoll_wait", "epoll_pwait", "futex", "timerfd_settime", "sendmsg", "sendmmsg", "recvmsg", "recvmmsg",
             "read", "write", "pread64", "pwrite64", "fdatasync", "fsync", "openat", "renameat", "eventfd2")

    def __init__(self, name, pids):
        self.procs = []
        folder = os.environ.get("LUMBREL_BENCH_PERF")
        if not folder:
            return
        os.makedirs(folder, exist_ok=True)
        events = "raw_syscalls:sys_enter,context-switches,cpu-migrations,page-faults,task-clock"
        for side, pid in pids.items():
            base = f"{folder}/{name}-{side}"
            self.procs.append(subprocess.Popen(["perf", "record", "-q", "-F", "499", "-g", "-p", str(pid),
                                                "-o", f"{base}.data"], stdout=subprocess.DEVNULL,
                                               stderr=subprocess.DEVNULL))
            self.procs.append(subprocess.Popen(["perf", "stat", "-e", events, "-p", str(pid), "-o", f"{base}.stat"],
                                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            calls = ",".join(f"syscalls:sys_enter_{name}" for name in self.CALLS)
            self.procs.append(subprocess.Popen(["perf", "stat", "-e", calls, "-p", str(pid), "-o", f"{base}.calls"],
                                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        time.sleep(0.5)  # perf attaches before the clock starts

    def stop(self):
        for proc in self.procs:
            proc.send_signal(2)
        for proc in self.procs:
            proc.wait(timeout=120)


def timed_ours(program, sender, link, source, dest, work, name, after=None):
    """One receive by a fresh receiver: seconds, CPU of both, disk written,
    the receiver's peak RSS. `after(receiver, coffer)` runs before it quits
    and its answer is kept."""
    into_page_cache(source)
    receiver = Program(program, f"{work}/receiver")
    subprocess.run(["sync"], check=True)
    r0, s0 = own_cpu(receiver.pid), own_cpu(sender.pid)
    w0 = disk_written_mib(work)
    profiles = Profiles(name, {"receiver": receiver.pid, "sender": sender.pid})
    t0 = time.monotonic()
    coffer = receiver.invoke("add_received", {"text": link, "folder": dest, "name": name, "leftOut": []})
    wait_up_to_date(receiver, coffer, limit_s=3600)
    profiles.stop()
    got = {"s": time.monotonic() - t0, "receiver_cpu_s": own_cpu(receiver.pid) - r0,
           "sender_cpu_s": own_cpu(sender.pid) - s0, "disk_mib": disk_written_mib(work) - w0,
           "receiver_rss_mib": peak_rss_mib(receiver.pid)}
    got["cpu_s"] = got["receiver_cpu_s"] + got["sender_cpu_s"]
    got["extra"] = after(receiver, coffer) if after else None
    receiver.quit()
    for entry in sorted(os.listdir(source))[:1]:
        if not same_files(f"{source}/{entry}", f"{dest}/{entry}"):
            fail(f"a received file differs: {entry}")
    remove_tree(f"{work}/receiver")
    return got


def timed_peer(sshd, argv, source, dest, work, keep=False):
    """One copy by rsync or scp: seconds, CPU of both ends, disk written."""
    into_page_cache(source)
    subprocess.run(["sync"], check=True)
    w0 = disk_written_mib(work)
    seconds, cpu = sshd.timed(argv)
    subprocess.run(["sync"], check=True)
    got = {"s": seconds, "cpu_s": cpu, "disk_mib": disk_written_mib(work) - w0}
    if not keep:
        remove_tree(dest)
    return got


def rsync_argv(sshd, source, dest, *flags):
    return ["rsync", "-a", *flags, "-e", f"ssh -F {sshd.config}", f"{source}/", f"127.0.0.1:{dest}/"]


def scp_argv(sshd, source, dest):
    return ["scp", "-F", sshd.config, "-r", "-q", source, f"127.0.0.1:{dest}"]


def folder_bytes(folder):
    return sum(os.lstat(f"{at}/{n}").st_size for at, _, names in os.walk(folder) for n in names)


def median_of(runs, key):
    return statistics.median(r[key] for r in runs)


def compare(program, sender, sshd, link, source, work, name, runs, with_scp=True, rsync_flags=()):
    """Ours, rsync and (where asked) scp of one folder, `runs` times each, medians."""
    dest = f"{work}/dest"
    ours, rsync, scp = [], [], []
    for _ in range(runs):
        ours.append(timed_ours(program, sender, link, source, dest, work, name))
        remove_tree(dest)
        rsync.append(timed_peer(sshd, rsync_argv(sshd, source, dest, *rsync_flags), source, dest, work))
        if with_scp:
            scp.append(timed_peer(sshd, scp_argv(sshd, source, dest), source, dest, work))
        subprocess.run(["sync"], check=True)
    result = {f"e2e_{k}": median_of(ours, k) for k in ("s", "receiver_cpu_s", "sender_cpu_s", "cpu_s", "disk_mib")}
    result["receiver_rss_mib"] = max(r["receiver_rss_mib"] for r in ours)
    result["mb"] = folder_bytes(source) / 1e6
    for peer, got in (("rsync", rsync), ("scp", scp)):
        if got:
            for k in ("s", "cpu_s", "disk_mib"):
                result[f"{peer}_{k}"] = median_of(got, k)
    return result


def print_shape(shape, r, best_of_peers):
    """The figures of one shape; the time ratio against rsync, or the faster peer."""
    print(f"e2e_{shape}_s: {r['e2e_s']:.2f}")
    print(f"rsync_{shape}_s: {r['rsync_s']:.2f}")
    if "scp_s" in r:
        print(f"scp_{shape}_s: {r['scp_s']:.2f}")
    print(f"e2e_{shape}_receiver_cpu_s: {r['e2e_receiver_cpu_s']:.2f}")
    print(f"e2e_{shape}_sender_cpu_s: {r['e2e_sender_cpu_s']:.2f}")
    print(f"e2e_{shape}_disk_written_mib: {r['e2e_disk_mib']:.0f}")
    print(f"rsync_{shape}_disk_written_mib: {r['rsync_disk_mib']:.0f}")
    print(f"rsync_{shape}_cpu_s: {r['rsync_cpu_s']:.2f}")
    if "scp_s" in r:
        print(f"scp_{shape}_cpu_s: {r['scp_cpu_s']:.2f}")
    peer = min(r["rsync_s"], r.get("scp_s", r["rsync_s"])) if best_of_peers else r["rsync_s"]
    print(f"e2e_{shape}_ratio: {peer / r['e2e_s']:.2f}")
    print(f"e2e_{shape}_cpu_ratio: {r['rsync_cpu_s'] / r['e2e_cpu_s']:.2f}")
    print(f"e2e_{shape}_receiver_peak_rss_mib: {r['receiver_rss_mib']:.0f}")
    if r.get("mb"):
        print(f"e2e_{shape}_cpu_ms_per_mb: {1000 * r['e2e_cpu_s'] / r['mb']:.2f}")
        print(f"rsync_{shape}_cpu_ms_per_mb: {1000 * r['rsync_cpu_s'] / r['mb']:.2f}")
    sys.stdout.flush()


def load_shapes():
    here = os.path.dirname(os.path.abspath(__file__))
    spec = importlib.util.spec_from_file_location("e2e_shapes", os.path.join(here, "shapes.py"))
    shapes = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(shapes)
    return shapes


def main():
    program, work, shape = sys.argv[1], sys.argv[2], sys.argv[3]
    size_mb, runs, tree_files = int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
    shapes = load_shapes()
    if len(sys.argv) > 7 and sys.argv[7]:
        print(f"path_limit_mb_s: {sys.argv[7]}")
    print(f"load_average_start: {load_average():.2f}", flush=True)
    sshd = Sshd(work)
    try:
        if shape in ("tree", "tree_publish"):
            shapes.tree(program, sshd, work, tree_files, publish_only=shape == "tree_publish")
        elif shape == "sparse":
            shapes.sparse(program, sshd, work)
        else:
            default_run(program, sshd, work, shape, size_mb, runs, shapes)
    finally:
        sshd.stop()
    print(f"load_average_end: {load_average():.2f}")


def default_run(program, sshd, work, shape, size_mb, runs, shapes):
    """The one large file, and unless it runs alone the 256 KiB files and the tiny tree."""
    source = {"big": f"{work}/src/Big"}
    shapes.random_file(f"{work}/src/Big/one.bin", size_mb << 20)
    if shape == "default":
        source["small"] = f"{work}/src/Small"
        source["tiny"] = f"{work}/src/Tiny"
        shapes.random_parts(f"{work}/src/Small", size_mb << 20, 262144)
        shapes.random_tree(f"{work}/src/Tiny", 20_000, 100, lambda i: 4096, depth=1)
        print(f"files_small: {size_mb * 4}", flush=True)
    # scp writes the file whole beside ours and rsync's room: left out where
    # the disk cannot hold another copy with room to spare.
    with_scp = free_mib(work) > 2 * size_mb + 4096
    if not with_scp:
        print("scp_big: skipped (the disk is short)", flush=True)
    sender = Program(program, f"{work}/sender")
    results = {}
    try:
        links = {name: served_link(sender, folder, folder.rsplit("/", 1)[1]) for name, folder in source.items()}
        for name, folder in source.items():
            results[name] = compare(program, sender, sshd, links[name], folder, work, name, runs,
                                    with_scp=with_scp or name != "big")
            print(f"load_average_{name}: {load_average():.2f}", flush=True)
        sender_rss = peak_rss_mib(sender.pid)
    finally:
        sender.quit()
    for name in source:
        print_shape(name, results[name], best_of_peers=name != "small")
    receiver_rss = max(r["receiver_rss_mib"] for r in results.values())
    print(f"receiver_peak_rss_mib: {receiver_rss:.0f}")
    print(f"sender_peak_rss_mib: {sender_rss:.0f}")


if __name__ == "__main__":
    main()
