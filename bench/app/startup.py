"""The program's start with 100 served coffers, through the headless shell.

Makes 100 coffers of small folders with the program's "send" command and
waits until "coffers" answers each "on", quits, then starts the program
again and measures how long until "coffers" answers all 100 "on" again
(startup_ms), then the program's resident memory after 10 s idle
(idle_rss_mib). Run inside a private keyring (with_keyring.sh).

    python3 bench/app/startup.py PROGRAM [COFFERS]
"""
import json
import os
import subprocess
import sys
import tempfile
import time


class Program:
    def __init__(self, path, home):
        env = dict(os.environ)
        env.update({
            "HOME": home, "XDG_CONFIG_HOME": f"{home}/.config", "XDG_CACHE_HOME": f"{home}/.cache",
            "LUMBREL_DATA_DIR": f"{home}/data", "LUMBREL_SHELL": "headless", "NO_COLOR": "1",
        })
        for name in ("XDG_DATA_HOME", "LOCALAPPDATA", "DISPLAY", "WAYLAND_DISPLAY", "LUMBREL_LOG", "APPIMAGE"):
            env.pop(name, None)
        self.stderr = open(f"{home}/stderr-{time.monotonic_ns()}", "w")
        self.proc = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.stderr,
                                     env=env, cwd=home, text=True, bufsize=1)
        self.next_id = 1

    def line(self):
        text = self.proc.stdout.readline()
        if not text:
            self.stderr.flush()
            with open(self.stderr.name) as log:
                tail = log.read()[-2000:]
            raise SystemExit(f"the program ended:\n{tail}")
        return json.loads(text)

    def wait_ready(self):
        while self.line().get("type") != "ready":
            pass

    def invoke(self, cmd, args):
        ident = self.next_id
        self.next_id += 1
        self.proc.stdin.write(json.dumps({"type": "invoke", "id": ident, "window": "main", "cmd": cmd,
                                          "args": args}) + "\n")
        while True:
            got = self.line()
            if got.get("type") == "answer" and got.get("id") == ident:
                return got

    def all_on(self, ids, limit_s=120):
        """Waits until "coffers" answers every one of `ids` "on"."""
        wanted = set(ids)
        deadline = time.monotonic() + limit_s
        while True:
            listed = self.invoke("coffers", {})
            if not listed["ok"]:
                raise SystemExit(f"coffers: {listed}")
            on = {row["id"] for row in listed["value"] if row["sharing"] == "on"}
            if wanted <= on:
                return
            if time.monotonic() > deadline:
                raise SystemExit(f"{len(wanted - on)} coffers were not on after {limit_s} s")
            time.sleep(0.01)

    def rss_mib(self):
        with open(f"/proc/{self.proc.pid}/status") as status:
            for row in status:
                if row.startswith("VmRSS:"):
                    return int(row.split()[1]) / 1024
        return 0.0

    def quit(self):
        # The program may end before its answer is written: only its exit counts.
        self.proc.stdin.write(json.dumps({"type": "invoke", "id": 0, "window": "main", "cmd": "quit",
                                          "args": {}}) + "\n")
        self.proc.stdin.flush()
        self.proc.wait(timeout=60)


def main():
    program = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    with tempfile.TemporaryDirectory() as home:
        ids = []
        first = Program(program, home)
        first.wait_ready()
        for n in range(count):
            folder = f"{home}/folders/coffer-{n:03}"
            os.makedirs(folder)
            for k in range(3):
                with open(f"{folder}/file-{k}.txt", "w") as f:
                    f.write(f"coffer {n} file {k}\n" * 50)
            sent = first.invoke("send", {"name": f"Coffer {n}", "paths": [folder]})
            if not sent["ok"]:
                raise SystemExit(f"send: {sent}")
            ids.append(sent["value"])
        first.all_on(ids)
        first.quit()

        began = time.monotonic()
        again = Program(program, home)
        again.wait_ready()
        again.all_on(ids)
        startup_ms = (time.monotonic() - began) * 1000
        time.sleep(10)
        rss = again.rss_mib()
        again.quit()
        print(f"coffers: {count}")
        print(f"startup_ms: {startup_ms:.0f}")
        print(f"idle_rss_mib: {rss:.1f}")


main()
