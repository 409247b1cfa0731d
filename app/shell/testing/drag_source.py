"""A window that offers one file to drag, as a file manager would.
Usage: drag_source.py <path>; prints 'ready' once its window is on the screen."""
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gdk, Gtk  # noqa: E402

uri = GLib.filename_to_uri(sys.argv[1], None)
window = Gtk.Window(title="lumbrel drag source")
window.set_default_size(160, 100)
window.move(0, 0)
label = Gtk.EventBox()
label.add(Gtk.Label(label="drag me"))
label.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [Gtk.TargetEntry.new("text/uri-list", 0, 0)], Gdk.DragAction.COPY)
label.connect("drag-data-get", lambda _w, _c, data, _i, _t: data.set_uris([uri]))
window.add(label)
window.connect("destroy", Gtk.main_quit)
window.connect("map-event", lambda *_: (print("ready", flush=True), False)[1])
window.show_all()
Gtk.main()
