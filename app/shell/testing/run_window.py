"""Starts the program with the README's run command (scripts/run) in a fresh
home, through WebKitWebDriver, waits for its main window's page and
screenshots the screen. Usage (under a display): run_window.py <repository> <screenshot>"""
import os
import subprocess
import sys
import tempfile

from wd import WebDriver


def main():
    repository, shot = sys.argv[1], sys.argv[2]
    home = tempfile.mkdtemp(prefix="lumbrel-home-")
    os.environ.update(HOME=home, XDG_CONFIG_HOME=f"{home}/.config", XDG_DATA_HOME=f"{home}/.local/share")
    with open(os.devnull, "w") as log:
        wd = WebDriver(log)
        try:
            wd.start(os.path.join(repository, "scripts", "run"), ["--automation"])
            shown = wd.wait("const m = document.querySelector('main.card');"
                            "return m && (m.querySelector('.verbs') ? 'the main window' : m.textContent.trim());",
                            timeout=30)
            print("url:", wd.s("GET", "/url"))
            print("shows:", shown)
            print("data-platform:", wd.js("return document.documentElement.dataset.platform ?? null"))
            wd.js("return new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)))")
            subprocess.run(["import", "-window", "root", shot], check=True)
        finally:
            wd.close()


if __name__ == "__main__":
    main()
