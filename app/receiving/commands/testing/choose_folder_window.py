"""`choose_folder` in the real program's window: the folder chooser opens,
titled "Choose a folder", and Cancel (Escape) answers null.
Usage (under a display): choose_folder_window.py <program> <shell testing folder>"""
import os
import subprocess
import sys
import tempfile
import threading
import time


def main():
    program, shell_testing = sys.argv[1], sys.argv[2]
    sys.path.insert(0, shell_testing)
    from wd import WebDriver  # noqa: E402 - the shell's small client

    home = tempfile.mkdtemp(prefix="lumbrel-home-")
    os.environ.update(HOME=home, XDG_CONFIG_HOME=f"{home}/.config", XDG_DATA_HOME=f"{home}/.local/share",
                      LUMBREL_DATA_DIR=f"{home}/data")
    failed = 0
    with open(os.devnull, "w") as log:
        wd = WebDriver(log)
        try:
            wd.start(program, ["--automation"])
            wd.wait("return document.readyState === 'complete'", timeout=30)
            call = ("const [cmd, args, done] = arguments;"
                    "window.webkit.messageHandlers.lumbrel.postMessage(JSON.stringify({cmd, args}))"
                    ".then(v => done(JSON.parse(v)), e => done('failed: ' + e.message));")
            answer = {}
            asking = threading.Thread(target=lambda: answer.update(
                value=wd.s("POST", "/execute/async", {"script": call, "args": ["choose_folder", {}]})))
            asking.start()
            found = subprocess.run(["xdotool", "search", "--sync", "--name", "^Choose a folder$"],
                                   capture_output=True, text=True, timeout=60).stdout.split()
            print("the chooser opened:", bool(found))
            failed += not found
            # Escape is pressed again while the chooser is still open: a key that
            # came before it was ready for keys is lost.
            deadline = time.monotonic() + 60
            while found and asking.is_alive() and time.monotonic() < deadline:
                active = subprocess.run(["xdotool", "getactivewindow"], capture_output=True, text=True).stdout.strip()
                if active in found:
                    subprocess.run(["xdotool", "key", "Escape"], timeout=30)
                else:
                    subprocess.run(["xdotool", "windowactivate", found[-1]], capture_output=True, timeout=30)
                asking.join(1)
            asking.join(30)
            ok = "value" in answer and answer["value"] is None
            print("Cancel answers null:", ok, repr(answer))
            failed += not ok
        finally:
            wd.close()
    print("failed" if failed else "passed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
