"""The page in its real window, driven through WebKitWebDriver.
Usage (under a display): page_window.py <program> <screenshot folder> [program args...]
Prints 'N passed, N failed'."""
import os
import subprocess
import sys
import tempfile
import threading
import time

from wd import WebDriver
from chooser import choose
from window_checks import Checks, frame, invoke, views_and_about

HERE = os.path.dirname(os.path.abspath(__file__))


def geometry(name):
    """The position and size of the shown window titled `name` (a pattern)."""
    found = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", name],
                           capture_output=True, text=True, timeout=30).stdout.split()
    shell = subprocess.run(["xdotool", "getwindowgeometry", "--shell", found[0]], capture_output=True, text=True).stdout
    g = dict(line.split("=", 1) for line in shell.split())
    return int(g["X"]), int(g["Y"]), int(g["WIDTH"]), int(g["HEIGHT"])


def drag(source, target):
    """Drags with the mouse from the middle of one window to the middle of another."""
    (sx, sy, sw, sh), (tx, ty, tw, th) = source, target
    start, end = (sx + sw // 2, sy + sh // 2), (tx + tw // 2, ty + th // 2)
    subprocess.run(["xdotool", "mousemove", "--sync", str(start[0]), str(start[1]), "mousedown", "1"], check=True)
    for step in range(1, 11):
        x = start[0] + (end[0] - start[0]) * step // 10
        y = start[1] + (end[1] - start[1]) * step // 10
        subprocess.run(["xdotool", "mousemove", "--sync", str(x), str(y)], check=True)
    subprocess.run(["xdotool", "mousemove", "--sync", str(end[0] + 5), str(end[1] + 5), "mouseup", "1"], check=True)


def main():
    binary, out = sys.argv[1], sys.argv[2]
    extra = sys.argv[3:]
    os.makedirs(out, exist_ok=True)
    check = Checks()

    with open(os.path.join(out, "webdriver.log"), "w") as log:
        wd = WebDriver(log)
        try:
            wd.start(binary, ["--automation", *extra])
            frame(wd, check)

            blocked = wd.js("const s = document.createElement('script'); s.textContent = 'window.__inline = 1';"
                            "document.head.append(s); return window.__inline === undefined")
            check("the policy refuses inline scripts", blocked)
            for command in ["plugin:window|hide", "plugin:window|set_title", "plugin:opener|open_url",
                            "plugin:image|from_path"]:
                said = wd.s("POST", "/execute/async", {"script": (
                    "const [cmd, done] = arguments;"
                    "window.webkit.messageHandlers.lumbrel.postMessage(JSON.stringify({cmd, args: {}}))"
                    ".then(v => done('answered ' + v), e => done(String(e && e.message || e)));"), "args": [command]})
                check(f"{command} is refused from main", "not allowed" in said, said)
            wd.s("POST", "/timeouts", {"pageLoad": 3000})
            for address in ["http://127.0.0.1:9/", "lumbrel://app/assets/other.html", "file:///etc/hostname"]:
                try:
                    wd.s("POST", "/url", {"url": address})
                except RuntimeError:
                    pass  # a refused navigation may also be reported as a failed load
                url = wd.s("GET", "/url")
                check(f"navigation to {address} is refused", url.startswith("lumbrel://app/index.html"), url)
            visible = wd.js("return document.visibilityState")
            check("the window is still shown", visible == "visible", visible)

            subprocess.run(["xclip", "-selection", "clipboard"], input=b"  lumbrel link text ", check=True)
            # xclip hands the text to a child of its own, which takes the clipboard a moment later.
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and subprocess.run(
                    ["xclip", "-selection", "clipboard", "-o"], capture_output=True).stdout != b"  lumbrel link text ":
                time.sleep(0.05)
            got = invoke(wd, "clipboard_text", {})
            check("the clipboard is read", got == "  lumbrel link text ", repr(got))
            invoke(wd, "set_clipboard_text", {"text": "from the window"})
            pasted = subprocess.run(["xclip", "-selection", "clipboard", "-o"], capture_output=True, timeout=10).stdout
            check("the clipboard is written", pasted == b"from the window", repr(pasted))

            # Events and progress messages reach the page through its bridge function, in order.
            wd.js("window.__seen = []; const shell = window.__lumbrelShell;"
                  "window.__lumbrelShell = m => { window.__seen.push(m); shell(m); };")
            answer = invoke(wd, "measure", {"soFar": {"$channel": 41}})
            seen = wd.wait("return window.__seen.length >= 2 && window.__seen")
            check("progress messages arrive in order, and the answer",
                  [m.get("message", {}).get("files") for m in seen or []][:2] == [500, 1000] and
                  answer == {"files": 1234, "bytes": 3}, f"{seen} {answer}")
            invoke(wd, "emit", {"event": "show", "payload": {"kind": "receive", "id": None}})
            check("an event the main window listens to reaches it",
                  wd.wait("return document.querySelector('.home') === null"))
            wd.click("button.back")
            wd.wait("return document.querySelector('.home') !== null")

            # A file dragged from another program's window arrives as its path.
            dropped = tempfile.NamedTemporaryFile(prefix="lumbrel drop ", delete=False)
            dropped.close()
            source = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "drag_source.py"), dropped.name],
                                      stdout=subprocess.PIPE, text=True)
            try:
                source.stdout.readline()
                # Synthetic mouse input can be outrun on a busy machine: a drag that
                # started nothing is made again, up to three times.
                for _ in range(3):
                    drag(geometry("lumbrel drag source"), geometry("^Lumbrel$"))
                    drops = wd.wait("const d = window.__seen.filter(m => m.kind === 'drop').map(m => m.drop);"
                                    "return d.some(x => x.type === 'drop') && d", timeout=5)
                    if drops:
                        break
                kinds = [d["type"] for d in drops or []]
                check("a dragged file enters, moves over, and drops with its path",
                      kinds[:1] == ["enter"] and "over" in kinds and
                      {"type": "drop", "paths": [dropped.name]} in (drops or []), str(drops))
            finally:
                source.terminate()
                os.unlink(dropped.name)

            # The folder picker: a fresh folder chosen in the real chooser, driven by what its
            # accessibility tree shows, is what the command answers.
            folder = tempfile.mkdtemp(prefix="lumbrel-pick-")
            picked = {}
            asking = threading.Thread(
                target=lambda: picked.update(value=invoke(wd, "choose_folder", {"start": folder})))
            asking.start()
            wrong = choose("Choose a folder", folder)
            asking.join(60)
            os.rmdir(folder)
            check("the folder picker answers the chosen folder", wrong is None and picked.get("value") == folder,
                  f"{wrong or ''} {picked!r}")

            views_and_about(wd, check, out)
        except Exception as e:  # noqa: BLE001
            check("no unexpected failure", False, repr(e))
        finally:
            wd.close()
    return check.summary()


if __name__ == "__main__":
    sys.exit(main())
