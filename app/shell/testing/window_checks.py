"""Checks of the page in a real window that hold for the fixed-answer window and
the real program alike, and the helpers the window scripts share."""
import os
import subprocess
import time


class Checks:
    """Counts and prints each check as PASS or FAIL."""

    def __init__(self):
        self.passed = self.failed = 0

    def __call__(self, name, ok, detail=""):
        self.passed, self.failed = self.passed + bool(ok), self.failed + (not ok)
        print(f"{'PASS' if ok else 'FAIL'} {name} {detail}", flush=True)
        return ok

    def summary(self):
        """Prints the counts; the exit status of the script."""
        print(f"{self.passed} passed, {self.failed} failed")
        return 1 if self.failed else 0


def screenshot(wd, out, name):
    """Saves the whole screen once the page has drawn."""
    if not os.environ.get("DISPLAY"):
        return
    try:
        wd.js("return new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => r(true))))")
    except RuntimeError:
        pass  # a window the system has not drawn yet answers no frame: the picture is taken all the same
    subprocess.run(["import", "-window", "root", os.path.join(out, f"{name}.png")], check=False)


def frame(wd, check):
    """The main window's page, its look on this platform and its size."""
    check("the main window shows the page", wd.s("GET", "/url").startswith("lumbrel://app/index.html"))
    check("title", wd.s("GET", "/title") == "Lumbrel")
    check("the home view shows", wd.wait("return document.querySelector('.home .verbs') !== null", timeout=30))
    check("data-platform is linux", wd.wait("return document.documentElement.dataset.platform") == "linux")
    font = wd.js("return getComputedStyle(document.body).fontFamily")
    check("Cantarell first", font.startswith("Cantarell"), font)
    size = wd.js("return [innerWidth, innerHeight]")
    check("700 x 600", size == [700, 600], str(size))
    check("never scrolls", wd.js("return document.documentElement.scrollHeight <= innerHeight"))


INVOKE = ("const [cmd, args, done] = arguments;"
          "window.webkit.messageHandlers.lumbrel.postMessage(JSON.stringify({cmd, args}))"
          ".then(v => done(JSON.parse(v)), e => done('failed: ' + e.message));")


def invoke(wd, command, args):
    """Calls `command` through the page's bridge: its answer, or "failed: " and the refusal."""
    return wd.s("POST", "/execute/async", {"script": INVOKE, "args": [command, args]})


def press_until_closed(found, key, asking, limit):
    """Presses `key` in the chooser (the windows `found`) while `asking`, the thread that waits for the
    command's answer, is still waiting, for at most `limit` seconds; then gives it 30 more. A key that came
    before the chooser was ready for keys is lost, so it is pressed again while the chooser stays open."""
    deadline = time.monotonic() + limit
    while found and asking.is_alive() and time.monotonic() < deadline:
        active = subprocess.run(["xdotool", "getactivewindow"], capture_output=True, text=True).stdout.strip()
        if active in found:
            subprocess.run(["xdotool", "key", key], timeout=30)
        else:
            subprocess.run(["xdotool", "windowactivate", found[-1]], capture_output=True, timeout=30)
        asking.join(1)
    asking.join(30)


def click_closing(wd, css, text):
    """Clicks a button that may close its own window: the click's script then has no answer."""
    try:
        wd.click(css, text)
    except RuntimeError:
        pass


def new_window(wd, before, timeout=10.0):
    """The handle of a window that opened after `before` was taken, or None."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        handles = wd.s("GET", "/window/handles")
        added = [h for h in handles if h not in before]
        if added:
            return added[0]
        time.sleep(0.05)
    return None


def views_and_about(wd, check, out):
    """The home buttons reach the send and receive views and come back; the version opens the about window."""
    wd.click(".verb", "Send")
    check("Send reaches the send view", wd.wait("return document.querySelector('.home') === null"))
    wd.click("button.back")
    check("and back home", wd.wait("return document.querySelector('.home') !== null"))
    wd.click(".verb", "Receive")
    check("Receive reaches the receive view", wd.wait("return document.querySelector('.home') === null"))
    wd.click("button.back")
    check("and back home again", wd.wait("return document.querySelector('.home') !== null"))
    screenshot(wd, out, "window")
    main = wd.s("GET", "/window")
    before = wd.s("GET", "/window/handles")
    wd.click("button.version")
    about = new_window(wd, before)
    check("the version button opens the about window", about is not None)
    if about is None:
        return
    wd.s("POST", "/window", {"handle": about})
    check("about window address", wd.s("GET", "/url").endswith("index.html#about"))
    check("about window title", wd.s("GET", "/title") == "Lumbrel")
    shown = wd.wait("const img = document.querySelector('main.card img');"
                    "return !!img && img.complete && img.naturalWidth === 128")
    check("about window shows the program's picture", shown)
    screenshot(wd, out, "window-about")
    click_closing(wd, "button", "Close")
    wd.s("POST", "/window", {"handle": main})
