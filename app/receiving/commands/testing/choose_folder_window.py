"""`choose_folder` in the real program's window: the folder chooser opens,
titled "Choose a folder", and Cancel (Escape) answers null.
Usage (under a display): choose_folder_window.py <program> <shell testing folder>"""
import os
import subprocess
import sys
import tempfile
import threading


def main():
    program, shell_testing = sys.argv[1], sys.argv[2]
    sys.path.insert(0, shell_testing)
    from wd import WebDriver  # noqa: E402 - the shell's small client
    from window_checks import invoke, press_until_closed  # noqa: E402

    home = tempfile.mkdtemp(prefix="lumbrel-home-")
    os.environ.update(HOME=home, XDG_CONFIG_HOME=f"{home}/.config", XDG_DATA_HOME=f"{home}/.local/share",
                      LUMBREL_DATA_DIR=f"{home}/data")
    failed = 0
    with open(os.devnull, "w") as log:
        wd = WebDriver(log)
        try:
            wd.start(program, ["--automation"])
            wd.wait("return document.readyState === 'complete'", timeout=30)
            answer = {}
            asking = threading.Thread(target=lambda: answer.update(value=invoke(wd, "choose_folder", {})))
            asking.start()
            found = subprocess.run(["xdotool", "search", "--sync", "--name", "^Choose a folder$"],
                                   capture_output=True, text=True, timeout=60).stdout.split()
            print("the chooser opened:", bool(found))
            failed += not found
            press_until_closed(found, "Escape", asking, 60)
            ok = "value" in answer and answer["value"] is None
            print("Cancel answers null:", ok, repr(answer))
            failed += not ok
        finally:
            wd.close()
    print("failed" if failed else "passed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
