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
sshd). Disk is what the work folder's device wrote while ours ran.

    python3 bench/e2e/run.py PROGRAM WORK SIZE_MB RUNS
"""
import getpass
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
        threading.Thread(target=self.read_output, daemon=True).start()
        self.next_id = 1
        self.wait_ready()
        with open(pid_file) as f:
            self.pid = int(f.read())

    def read_output(self):
        for text in self.proc.stdout:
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


def served_link(sender, folder, name):
    """Sends `folder` and waits until it is shared with a link."""
    coffer = sender.invoke("send", {"name": name, "paths": [folder]})
    deadline = time.monotonic() + 600
    while time.monotonic() < deadline:
        on = any(row["id"] == coffer and row["sharing"] == "on" for row in sender.invoke("coffers"))
        view = sender.invoke("share_view", {"cofferId": coffer})
        if on and view and view.get("link"):
            return view["link"]
        time.sleep(0.05)
    fail(f"{name} was not shared within 600 s")


def wait_up_to_date(receiver, coffer, limit_s=600):
    deadline = time.monotonic() + limit_s
    row = {}
    while time.monotonic() < deadline:
        row = next((r for r in receiver.invoke("received") if r["id"] == coffer), {})
        if row.get("state") == "up_to_date":
            return
        time.sleep(0.02)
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
    with open(f"/sys/dev/block/{os.major(dev)}:{os.minor(dev)}/stat") as f:
        return int(f.read().split()[6]) / 2048  # 512-byte sectors


def main():
    program, work, size_mb, runs = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    source = {"big": f"{work}/src/Big", "small": f"{work}/src/Small"}
    files = size_mb * 4
    print(f"files_small: {files}", flush=True)

    sshd = Sshd(work)
    sender = Program(program, f"{work}/sender")
    try:
        links = {shape: served_link(sender, folder, folder.rsplit("/", 1)[1]) for shape, folder in source.items()}
        results = {}
        receiver_rss = []
        for shape in ("big", "small"):
            e2e, rsync, scp = [], [], []
            for _ in range(runs):
                dest = f"{work}/dest"
                # Ours.
                into_page_cache(source[shape])
                receiver = Program(program, f"{work}/receiver")
                subprocess.run(["sync"], check=True)
                r0, s0 = own_cpu(receiver.pid), own_cpu(sender.pid)
                w0 = disk_written_mib(work)
                t0 = time.monotonic()
                coffer = receiver.invoke("add_received", {"text": links[shape], "folder": dest,
                                                          "name": shape, "leftOut": []})
                wait_up_to_date(receiver, coffer)
                seconds = time.monotonic() - t0
                e2e.append((seconds, own_cpu(receiver.pid) - r0, own_cpu(sender.pid) - s0, disk_written_mib(work) - w0))
                receiver_rss.append(peak_rss_mib(receiver.pid))
                receiver.quit()
                for name in os.listdir(source[shape])[:1]:
                    if not same_files(f"{source[shape]}/{name}", f"{dest}/{name}"):
                        fail(f"a received file differs: {name}")
                remove_tree(f"{work}/receiver")
                remove_tree(dest)
                # rsync over ssh.
                into_page_cache(source[shape])
                subprocess.run(["sync"], check=True)
                rsync.append(sshd.timed(["rsync", "-a", "-e", f"ssh -F {sshd.config}", f"{source[shape]}/",
                                         f"127.0.0.1:{dest}/"]))
                remove_tree(dest)
                # scp.
                into_page_cache(source[shape])
                subprocess.run(["sync"], check=True)
                scp.append(sshd.timed(["scp", "-F", sshd.config, "-r", "-q", source[shape], f"127.0.0.1:{dest}"]))
                remove_tree(dest)
                subprocess.run(["sync"], check=True)
            results[shape] = {
                "e2e_s": statistics.median(r[0] for r in e2e),
                "receiver_cpu_s": statistics.median(r[1] for r in e2e),
                "sender_cpu_s": statistics.median(r[2] for r in e2e),
                "e2e_cpu_s": statistics.median(r[1] + r[2] for r in e2e),
                "disk_mib": statistics.median(r[3] for r in e2e),
                "rsync_s": statistics.median(r[0] for r in rsync),
                "rsync_cpu_s": statistics.median(r[1] for r in rsync),
                "scp_s": statistics.median(r[0] for r in scp),
                "scp_cpu_s": statistics.median(r[1] for r in scp),
            }
        sender_rss = peak_rss_mib(sender.pid)
    finally:
        try:
            sender.quit()
        finally:
            sshd.stop()

    for shape in ("big", "small"):
        r = results[shape]
        print(f"e2e_{shape}_s: {r['e2e_s']:.2f}")
        print(f"rsync_{shape}_s: {r['rsync_s']:.2f}")
        print(f"scp_{shape}_s: {r['scp_s']:.2f}")
        print(f"e2e_{shape}_receiver_cpu_s: {r['receiver_cpu_s']:.2f}")
        print(f"e2e_{shape}_sender_cpu_s: {r['sender_cpu_s']:.2f}")
        print(f"e2e_{shape}_disk_written_mib: {r['disk_mib']:.0f}")
        print(f"rsync_{shape}_cpu_s: {r['rsync_cpu_s']:.2f}")
        print(f"scp_{shape}_cpu_s: {r['scp_cpu_s']:.2f}")
    small, big = results["small"], results["big"]
    print(f"e2e_small_ratio: {small['rsync_s'] / small['e2e_s']:.2f}")
    print(f"e2e_big_ratio: {min(big['rsync_s'], big['scp_s']) / big['e2e_s']:.2f}")
    print(f"e2e_small_cpu_ratio: {small['rsync_cpu_s'] / small['e2e_cpu_s']:.2f}")
    print(f"e2e_big_cpu_ratio: {big['rsync_cpu_s'] / big['e2e_cpu_s']:.2f}")
    print(f"receiver_peak_rss_mib: {max(receiver_rss):.0f}")
    print(f"sender_peak_rss_mib: {sender_rss:.0f}")


if __name__ == "__main__":
    main()
