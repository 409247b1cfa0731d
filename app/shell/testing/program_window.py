"""The real program in its window, driven through WebKitWebDriver as a person
would use it: the home views, the about window, sending a folder chosen in the
GTK chooser, a second program (its own data folder) receiving part of it over
127.0.0.1 from the copied link, closing the main window and quitting.
Usage (under a display, on a D-Bus session with a keyring):
  program_window.py <program> <screenshot folder>
Prints 'N passed, N failed'. The steps that need a command the program does not
have yet say so and are left out."""
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile

from chooser import choose, until
from wd import WebDriver
from window_checks import Checks, click_closing, frame, new_window, screenshot, views_and_about

CALL = ("const [cmd, args, done] = arguments;"
        "window.webkit.messageHandlers.lumbrel.postMessage(JSON.stringify({cmd, args}))"
        ".then(v => done('answered'), e => done(String(e && e.message || e)));")


def missing(wd, command, args):
    """Whether the program lacks `command` (asked with harmless arguments)."""
    said = wd.s("POST", "/execute/async", {"script": CALL, "args": [command, args]})
    return said == f"Command {command} not found"


def send_folder(wd, check, out, folder):
    """Send view: the chooser, the measured row, the name, the link and the sending view."""
    wd.click(".verb", "Send")
    wd.wait("return document.querySelector('.drop') !== null")
    wd.click(".drop button", "Choose folders…")
    problem = choose("Choose what to send", folder)
    measured = None if problem else wd.wait(
        "const s = document.querySelector('.chosen li:not(.refused) .size');"
        "return s && !s.textContent.startsWith('counting') && s.textContent"
        " || document.querySelector('.chosen li.refused') && 'refused'", timeout=120)
    shown = wd.js("return document.querySelector('.send').innerText")
    check("the chosen folder is listed and measured", bool(measured) and measured != "refused",
          f"{problem or repr(measured)}; the view shows {shown!r}")
    name = wd.js("return document.querySelector('.name-form input').value")
    check("the name is filled in from the folder", name == os.path.basename(folder), repr(name))
    screenshot(wd, out, "send-chosen")
    if missing(wd, "coffer", {"cofferId": "0" * 64}):
        print("LEFT OUT the link and sending views: the program has no command coffer yet")
        wd.click("button.back")
        return
    wd.click("button[type=submit]", "Get the link")
    ready = wd.wait("const h = document.querySelector('.view h1'); return h && h.textContent.includes('is ready to send')",
                    timeout=40)
    check("Get the link shows the link view, ready", bool(ready))
    screenshot(wd, out, "link")
    wd.click("button", "See who gets it ›")
    check("See who gets it shows the sending view", wd.wait("return document.querySelector('.sending h1') !== null"))
    wd.click("button[aria-label=More]")
    wd.click("[role=menuitem]", "Rename…")
    check("⋯ › Rename… opens the rename dialog", wd.wait("return document.querySelector('#coffer-ask-title') !== null"))
    screenshot(wd, out, "sending-rename")
    wd.click("[role=dialog] button", "Cancel")
    stop_and_resume(wd, check, out)
    wd.click("button.back")


def stop_and_resume(wd, check, out):
    """⋯ › Stop sending… opens the stop window; Stop there stops it, and Resume starts it again."""
    main = wd.s("GET", "/window")
    before = wd.s("GET", "/window/handles")
    wd.click("button[aria-label=More]")
    wd.click("[role=menuitem]", "Stop sending…")
    stop = new_window(wd, before)
    check("Stop sending… opens the stop window", stop is not None)
    if stop is None:
        return
    wd.s("POST", "/window", {"handle": stop})
    check("the stop window's address", "index.html#stop/" in wd.s("GET", "/url"))
    size = wd.js("return [innerWidth, innerHeight]")
    check("the stop window is 420 x 230", size == [420, 230], str(size))
    wd.wait("return document.querySelector('.actions button.danger') !== null")
    screenshot(wd, out, "stop")
    click_closing(wd, ".actions button.danger", "Stop")
    wd.s("POST", "/window", {"handle": main})
    stopped = wd.wait("const n = document.querySelector('.note'); return n && n.textContent.includes('Stopped by you')",
                      timeout=20)
    check("Stop leaves the coffer stopped by you", bool(stopped))
    screenshot(wd, out, "sending-stopped")
    wd.click(".note button", "Resume")
    resumed = wd.wait("return document.querySelector('.sending h1') !== null && !document.querySelector('.note')",
                      timeout=30)
    check("Resume starts sending again", bool(resumed))


# Folders this run makes for itself, removed when it ends.
scratch_folders = []


def scratch_folder(prefix):
    folder = tempfile.mkdtemp(prefix=prefix)
    scratch_folders.append(folder)
    return folder


def receive(wd, check, out, wrapper, log):
    """A second program with its own data folder finds the sender's copied link and receives part of it."""
    wd.click(".row-button", "Trip photos")
    wd.wait("return document.querySelector('.sending .header button.primary:not([disabled])') !== null", timeout=30)
    wd.click(".sending .header button.primary", "Copy link")
    check("the sender copies its link", wd.wait("return document.querySelector('.sending .header button.primary')"
                                               ".textContent.includes('Copied')"))
    os.environ["LUMBREL_DATA_DIR"] = scratch_folder("lumbrel-receiver-")
    other = WebDriver(log)
    try:
        other.start(wrapper, ["--automation"])
        other.wait("return document.querySelector('.home .verbs') !== null", timeout=30)
        other.click(".verb", "Receive")
        found = other.wait("return document.querySelector('.found') !== null", timeout=30)
        check("✓ We found a link you copied", bool(found))
        seen = other.wait("const b = [...document.querySelectorAll('button')]"
                          ".find(b => b.textContent.includes('I want only some of it'));"
                          "return !!b && document.querySelector('.card-head h1').textContent", timeout=60)
        check("the preview shows the coffer", bool(seen) and seen.startswith("Trip photos"), repr(seen))
        screenshot(other, out, "receive-seen")
        other.click("button", "I want only some of it…")
        other.wait("return document.querySelectorAll('.tree input[type=checkbox]').length === 3")
        other.click(".tree input[type=checkbox]")
        other.wait("return document.querySelector('.tree input[type=checkbox]').checked === false")
        screenshot(other, out, "receive-choose")
        other.click(".bottom button.primary", "Download")
        here = other.wait("const s = document.querySelector('.status strong');"
                          "return s && s.textContent.startsWith('✓ All here') && s.textContent", timeout=90)
        check("Download receives it until ✓ All here", bool(here), repr(here))
        screenshot(other, out, "received")
        other.click("button[aria-label=More]")
        other.click("[role=menuitem]", "Choose what to get…")
        panel = other.wait("return document.querySelectorAll('.ask .entries li').length", timeout=20)
        check("⋯ › Choose what to get… lists the coffer", panel == 3, repr(panel))
        other.click(".ask button", "Cancel")
        other.click("button[aria-label=More]")
        other.click("[role=menuitem]", "How the sender sees you…")
        # The editor says "a computer" until the program's answer comes.
        seen_as = other.wait("const p = document.querySelector('[role=dialog] .seen p');"
                             "return p && p.textContent.includes('Linux PC') && p.textContent")
        check("⋯ › How the sender sees you… says a Linux PC", "Linux PC" in (seen_as or ""), repr(seen_as))
        screenshot(other, out, "received-seen-as")
        other.click("[role=dialog] button", "Close")
        listed = wd.wait("const r = document.querySelector('.readers'); return r && r.textContent.includes('Linux PC')"
                         " && r.textContent", timeout=60)
        check("the sender's readers list shows the receiver as a Linux PC", bool(listed), repr(listed))
        screenshot(wd, out, "sender-readers")
    finally:
        other.close()
        end_program(wrapper)
        del os.environ["LUMBREL_DATA_DIR"]
    wd.click("button.back")


def end_program(wrapper):
    """Ends the program its wrapper started, and waits until it has gone. The end of a WebDriver session
    only closes its main window, which a person's close leaves running with the still-open notice on top:
    left so, the receiver's notice could take the focus and the key meant for the sender's window."""
    pid_file = os.path.join(os.path.dirname(wrapper), "pid")
    if not os.path.exists(pid_file):
        return
    pid = int(open(pid_file).read())

    def gone():
        try:
            os.kill(pid, 0)
            return False
        except ProcessLookupError:
            return True
    for sig in (signal.SIGTERM, signal.SIGKILL):
        if gone():
            return
        os.kill(pid, sig)
        if until(gone, 60):
            return


def shown_main_windows():
    return subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Lumbrel$"],
                          capture_output=True, text=True, timeout=30).stdout.split()


def close_main(wd, before, main):
    """Presses Alt+F4 while the sender's main window (`main`) is the active one, until it is no longer
    shown. A key the window manager took before the window had the focus is pressed again; none is
    pressed once the window has gone or the still-open notice has opened, so none reaches the notice.
    The receiver's window, titled the same, may still be going on a busy machine: it is not waited for."""
    if main is None:
        return False

    def taken():
        return main not in shown_main_windows() or any(h not in before for h in wd.s("GET", "/window/handles"))

    def gone():
        if taken():
            return True
        active = subprocess.run(["xdotool", "getactivewindow"], capture_output=True, text=True).stdout.strip()
        if active == main:
            subprocess.run(["xdotool", "key", "--clearmodifiers", "alt+F4"], timeout=30)
        else:
            subprocess.run(["xdotool", "windowactivate", main], capture_output=True, timeout=30)
        # A busy machine may take many seconds to act on the key: it is pressed again only when nothing
        # came of it for long, since a second press that lands on the opening notice would close it.
        return until(taken, 30)
    return bool(until(gone, 120))


def close_and_quit(wd, check, out, main):
    """Closing the main window minimizes it and opens the still-open notice; from there, Quit."""
    before = wd.s("GET", "/window/handles")
    closed = close_main(wd, before, main)
    check("Alt+F4 closes the main window", closed)
    notice = new_window(wd, before, timeout=60) if closed else None
    check("closing the main window opens the still-open notice", notice is not None,
          "" if notice is not None else f"(windows titled Lumbrel still shown: {shown_main_windows()}, the sender's "
          f"{main}; the program's log in webdriver.log says what it did with the close)")
    if notice is None:
        return
    wd.s("POST", "/window", {"handle": notice})
    check("the notice's address", wd.s("GET", "/url").endswith("index.html#still-open"))
    check("the notice shows its drawing", wd.wait("return document.querySelector('.picture') !== null"))
    screenshot(wd, out, "still-open")
    before = wd.s("GET", "/window/handles")
    click_closing(wd, "button", "Quit Lumbrel")
    confirm = new_window(wd, before)
    check("Quit Lumbrel opens the quit confirmation", confirm is not None)
    if confirm is None:
        return
    wd.s("POST", "/window", {"handle": confirm})
    check("the confirmation's address", wd.s("GET", "/url").endswith("index.html#quit"))
    wd.wait("return document.querySelector('.actions button.danger-outline') !== null")
    screenshot(wd, out, "quit")
    click_closing(wd, ".actions button", "Quit")


def wrapper_keeping(program, status_file):
    """A wrapper of ours through which the driver starts `program`, keeping its exit status in
    `status_file`; one file a program, so that the receiver's end does not stand for the sender's."""
    wrapper = os.path.join(os.path.dirname(status_file), "lumbrel")
    with open(wrapper, "w") as f:
        f.write(f'#!/bin/sh\n"{program}" "$@" & child=$!\necho $child > "{os.path.dirname(status_file)}/pid"\n'
                "trap 'kill $child 2>/dev/null; wait $child; exit 143' TERM INT\n"
                f'wait $child\necho $? > "{status_file}"\n')
    os.chmod(wrapper, os.stat(wrapper).st_mode | stat.S_IEXEC)
    return wrapper


def main():
    program, out = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    check = Checks()
    status_file = os.path.join(scratch_folder("lumbrel-exit-"), "status")
    wrapper = wrapper_keeping(program, status_file)
    other_wrapper = wrapper_keeping(program, os.path.join(scratch_folder("lumbrel-exit-"), "status"))
    folder = scratch_folder("Trip photos ")
    for i in range(3):
        with open(os.path.join(folder, f"photo {i}.jpg"), "wb") as f:
            f.write(os.urandom(20000))
    # What the program did with the window's close goes to webdriver.log beside its warnings.
    os.environ["LUMBREL_LOG"] = "warn,lumbrel_app::dialog=debug"
    with open(os.path.join(out, "webdriver.log"), "w") as log:
        wd = WebDriver(log)
        try:
            wd.start(wrapper, ["--automation"])
            frame(wd, check)
            # The sender's main window, taken while it is the only one: the receiver's has the same title.
            shown = until(lambda: (found := shown_main_windows()) and len(found) == 1 and found, 30)
            sender_window = shown[0] if shown else None
            screenshot(wd, out, "home")
            views_and_about(wd, check, out)
            send_folder(wd, check, out, folder)
            receive(wd, check, out, other_wrapper, log)
            close_and_quit(wd, check, out, sender_window)
            until(lambda: os.path.exists(status_file), 30)
            status = open(status_file).read().strip() if os.path.exists(status_file) else None
            check("Quit ends the program with exit code 0", status == "0", repr(status))
        except Exception as e:  # noqa: BLE001
            check("no unexpected failure", False, repr(e))
        finally:
            wd.close()
            for made in scratch_folders:
                shutil.rmtree(made, ignore_errors=True)
    return check.summary()


if __name__ == "__main__":
    sys.exit(main())
