"""Launch-to-first-contentful-paint of two window programs, each started by
WebKitWebDriver the same way, each run in a fresh home, interleaved, median of N runs.
Usage (under a display): first_paint.py <runs> <page program> <floor program>
Prints first_paint_ms and first_paint_floor_ms."""
import os
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "app", "shell", "testing"))
from wd import WebDriver  # noqa: E402

FCP = ("const e = performance.getEntriesByType('paint').find(p => p.name === 'first-contentful-paint');"
       "return e ? performance.timeOrigin + e.startTime : null;")


def one(binary):
    home = tempfile.mkdtemp(prefix="lumbrel-bench-home-")
    os.environ.update(HOME=home, XDG_CONFIG_HOME=f"{home}/.config", XDG_DATA_HOME=f"{home}/.local/share")
    try:
        return paint(binary)
    finally:
        shutil.rmtree(home, ignore_errors=True)


def paint(binary):
    with open(os.devnull, "w") as log:
        wd = WebDriver(log)
        try:
            launched = time.time() * 1000
            wd.start(binary, ["--automation"])
            painted = wd.wait(FCP, timeout=30)
            if not painted:
                raise RuntimeError(f"{binary}: no first contentful paint")
            return painted - launched
        finally:
            wd.close()


def main():
    runs, page, floor = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    page_ms, floor_ms = [], []
    for _ in range(runs):
        floor_ms.append(one(floor))
        page_ms.append(one(page))
    print(f"first_paint_ms: {statistics.median(page_ms):.0f}")
    print(f"first_paint_floor_ms: {statistics.median(floor_ms):.0f}")


if __name__ == "__main__":
    main()
