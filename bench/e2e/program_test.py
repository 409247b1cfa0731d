"""The bench's program driver reads what the program writes while nobody asks.

A stand-in program writes far more events than a pipe holds, then leaves a
mark. A driver that reads only while it waits for an answer leaves the
program stuck in its write, as the real sender was in the middle of a
receive, and the mark never comes.

    python3 bench/e2e/program_test.py   (from the top of the checkout)
"""
import importlib.util
import os
import stat
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location("e2e_run", os.path.join(HERE, "run.py"))
run = importlib.util.module_from_spec(spec)
spec.loader.exec_module(run)

STAND_IN = r'''#!/usr/bin/env python3
import json, sys
print(json.dumps({"type": "ready"}), flush=True)
event = json.dumps({"type": "event", "event": "activity", "payload": {"readers": 1, "pad": "x" * 200}})
for _ in range(4096):
    print(event, flush=True)
open("flooded", "w").close()
for text in sys.stdin:
    ask = json.loads(text)
    print(json.dumps({"type": "answer", "id": ask["id"], "ok": True, "value": None}), flush=True)
    if ask["cmd"] == "quit":
        break
'''


def main():
    with tempfile.TemporaryDirectory() as work:
        stand_in = os.path.join(work, "program")
        with open(stand_in, "w") as f:
            f.write(STAND_IN)
        os.chmod(stand_in, os.stat(stand_in).st_mode | stat.S_IXUSR)
        program = run.Program(stand_in, os.path.join(work, "home"))
        mark = os.path.join(work, "home", "flooded")
        # Bounds only the failing case: the stand-in is done in well under a second.
        deadline = time.monotonic() + 60
        while not os.path.exists(mark) and time.monotonic() < deadline:
            time.sleep(0.05)
        flooded = os.path.exists(mark)
        if flooded:
            program.quit()
        else:
            os.kill(program.pid, 9)
    print(f"{int(flooded)} passed, {int(not flooded)} failed")
    if not flooded:
        sys.exit("the program was left waiting on a full pipe: its events were not read")


main()
