"""The real program's tray icon, as a desktop's panel sees it: a StatusNotifier
watcher of this test's own on the session bus takes the item's registration,
reads its menu off the bus (dbusmenu) and clicks it as a panel would.
Usage (on a private session bus, under a display): tray_window.py <program>
Prints 'N passed, N failed'; exits 1 when anything failed."""
import os
import subprocess
import sys
import tempfile
import threading
import time

from gi.repository import Gio, GLib

WATCHER = """<node><interface name="org.kde.StatusNotifierWatcher">
 <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
 <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
 <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
 <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
 <property name="ProtocolVersion" type="i" access="read"/>
 <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
 <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
 <signal name="StatusNotifierHostRegistered"/>
</interface></node>"""


class Watcher:
    """Owns org.kde.StatusNotifierWatcher and remembers who registered."""

    def __init__(self):
        self.items = []
        self.registered = threading.Event()
        self.owned = threading.Event()
        self.loop = GLib.MainLoop()
        self.conn = None
        Gio.bus_own_name(Gio.BusType.SESSION, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE,
                         self.on_bus, lambda *a: self.owned.set(), None)
        threading.Thread(target=self.loop.run, daemon=True).start()

    def on_bus(self, conn, name):
        self.conn = conn
        info = Gio.DBusNodeInfo.new_for_xml(WATCHER).interfaces[0]
        conn.register_object("/StatusNotifierWatcher", info, self.on_call, self.on_get, None)

    def on_call(self, conn, sender, path, iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            service = params.unpack()[0]
            bus, obj = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
            self.items.append((bus, obj))
            self.registered.set()
        invocation.return_value(None)

    def on_get(self, conn, sender, path, iface, prop):
        return {"RegisteredStatusNotifierItems": GLib.Variant("as", [b + o for b, o in self.items]),
                "IsStatusNotifierHostRegistered": GLib.Variant("b", True),
                "ProtocolVersion": GLib.Variant("i", 0)}[prop]


def call(bus, path, iface, method, args, signature):
    conn = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    return conn.call_sync(bus, path, iface, method, GLib.Variant(signature, args) if args is not None else None,
                          None, Gio.DBusCallFlags.NONE, 5000, None).unpack()


def layout_of(bus, menu):
    """The menu's top-level entries as (id, properties)."""
    _, (_, _, children) = call(bus, menu, "com.canonical.dbusmenu", "GetLayout", (0, -1, []), "(iias)")
    return [(child[0], child[1]) for child in children]


def window_sizes(name):
    """The sizes of the shown windows whose title is exactly `name`."""
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{name}$"],
                           capture_output=True, text=True, timeout=30).stdout.split()
    sizes = []
    for wid in found:
        shell = subprocess.run(["xdotool", "getwindowgeometry", "--shell", wid], capture_output=True, text=True).stdout
        g = dict(line.split("=", 1) for line in shell.split())
        sizes.append((int(g["WIDTH"]), int(g["HEIGHT"])))
    return sizes


def wait_until(test, limit=30.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if test():
            return True
        time.sleep(0.1)
    return False


def main():
    program = sys.argv[1]
    passed = failed = 0

    def check(name, ok, detail=""):
        nonlocal passed, failed
        passed, failed = passed + bool(ok), failed + (not ok)
        print(f"{'PASS' if ok else 'FAIL'} {name} {detail}", flush=True)

    watcher = Watcher()
    if not watcher.owned.wait(10):
        print("FAIL the test's watcher could not take its name on the bus")
        return 1
    data = tempfile.mkdtemp(prefix="lumbrel-tray-")
    # The pictures folder of a run that ended without taking it away.
    runtime = tempfile.mkdtemp(prefix="runtime-")
    os.makedirs(os.path.join(runtime, "lumbrel-tray-left"))
    open(os.path.join(runtime, "lumbrel-tray-left", "lumbrel-tray-dark-idle.png"), "w").close()
    env = dict(os.environ, LUMBREL_DATA_DIR=data, NO_AT_BRIDGE="1", XDG_RUNTIME_DIR=runtime)
    log = open(os.path.join(data, "program.log"), "w")
    proc = subprocess.Popen([program], env=env, stdout=log, stderr=subprocess.STDOUT)
    try:
        check("the item registers with the watcher", watcher.registered.wait(60))
        if not watcher.items:
            return 1
        bus, path = watcher.items[0]
        props = call(bus, path, "org.freedesktop.DBus.Properties", "GetAll", ("org.kde.StatusNotifierItem",), "(s)")[0]
        check("its title is Lumbrel", props.get("Title") == "Lumbrel", str(props.get("Title")))
        check("its picture is an idle one", str(props.get("IconName", "")).endswith("-idle"), str(props.get("IconName")))
        folders = sorted(n for n in os.listdir(runtime) if n.startswith("lumbrel-tray-"))
        check("the folder an earlier run left is gone, the run's own is there",
              len(folders) == 1 and folders[0] != "lumbrel-tray-left"
              and os.listdir(os.path.join(runtime, folders[0])), str(folders))
        menu = props["Menu"]

        def labels():
            return [p.get("label", "-" if p.get("type") == "separator" else "") for _, p in layout_of(bus, menu)]

        # The first refresh follows the set-up: the same lines, the check read again.
        want = ["Open Lumbrel", "-", "Send\u2026", "Receive\u2026", "-", "About Lumbrel",
                "Open when the computer starts", "Quit\u2026"]
        check("the menu lists the fixed items", wait_until(lambda: labels() == want, 10), str(labels()))
        entries = layout_of(bus, menu)
        ids = {p.get("label"): ident for ident, p in entries}
        toggle = [p for _, p in entries if p.get("label") == "Open when the computer starts"][0]
        check("start at login is a check item", toggle.get("toggle-type") == "checkmark", str(toggle))
        # A data folder of its own: nothing starts at login from here.
        check("and is not checked", toggle.get("toggle-state", 0) == 0, str(toggle.get("toggle-state")))

        def click(label):
            call(bus, menu, "com.canonical.dbusmenu", "Event", (ids[label], "clicked", GLib.Variant("i", 0), 0),
                 "(isvu)")

        click("About Lumbrel")
        check("About opens its window of 500 x 720",
              wait_until(lambda: (500, 720) in window_sizes("About Lumbrel")), str(window_sizes("About Lumbrel")))
        click("Quit\u2026")
        check("Quit opens its confirmation of 420 x 300",
              wait_until(lambda: (420, 300) in window_sizes("Lumbrel")), str(window_sizes("Lumbrel")))
        click("Send\u2026")
        check("Send shows the main window", wait_until(lambda: (700, 600) in window_sizes("Lumbrel")),
              str(window_sizes("Lumbrel")))
    finally:
        proc.terminate()
        try:
            proc.wait(15)
        except subprocess.TimeoutExpired:
            proc.kill()
        log.close()
        if failed:
            print(open(os.path.join(data, "program.log")).read()[-4000:])
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
