"""The GTK file chooser answered by what it shows, read over the accessibility bus of the
test's D-Bus session (the program must run without NO_AT_BRIDGE). Each key is pressed only
while the chooser is the active window, and again only if what it should bring about has
not come; the path is put into the chooser's location entry and read back before the
chooser is told to accept it. Nothing waits a fixed time: a busy machine only makes it slower."""
import subprocess
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

State = Atspi.StateType


def until(test, timeout, step=0.05):
    """Polls `test` until it answers something true, for at most `timeout` seconds: that answer, or None."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            value = test()
        except GLib.Error:
            value = None  # an accessible that went away while it was read
        if value or time.monotonic() >= deadline:
            return value or None
        time.sleep(step)


def nodes(node):
    """`node` and everything below it."""
    yield node
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is not None:
            yield from nodes(child)


def has(node, state):
    return node.get_state_set().contains(state)


def window(title):
    """The shown top-level window titled `title` of any program on the bus, or None."""
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        program = desktop.get_child_at_index(i)
        for j in range(program.get_child_count() if program is not None else 0):
            top = program.get_child_at_index(j)
            if top is not None and top.get_name() == title and has(top, State.SHOWING):
                return top
    return None


def activate(title, dialog, timeout):
    """Makes the chooser the active window (the window manager may give it the focus late)."""
    def active():
        if has(dialog, State.ACTIVE):
            return True
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"],
                               capture_output=True, text=True, timeout=30).stdout.split()
        if found:
            subprocess.run(["xdotool", "windowactivate", found[-1]], capture_output=True, timeout=30)
        return until(lambda: has(dialog, State.ACTIVE), 2)
    return until(active, timeout)


def press_for(title, dialog, key, reached, timeout):
    """Presses `key` in the active chooser until `reached()` answers something true: that answer, or None."""
    def pressed():
        if activate(title, dialog, 10):
            subprocess.run(["xdotool", "key", "--clearmodifiers", key], timeout=30)
        return until(reached, 3)
    return reached() or until(pressed, timeout)


def place_selected(dialog, name):
    """Whether the places list has `name` (Home, say) selected, so the chooser shows that folder."""
    for node in nodes(dialog):
        if node.get_role() == Atspi.Role.LABEL and node.get_name() == name:
            while node is not None and node.get_role() != Atspi.Role.LIST_ITEM:
                node = node.get_parent()
            return node is not None and has(node, State.SELECTED)
    return False


def location_entry(dialog):
    """The chooser's shown location entry, or None until Ctrl+L has opened it."""
    for node in nodes(dialog):
        if node.get_role() == Atspi.Role.TEXT and has(node, State.SHOWING) and has(node, State.EDITABLE):
            return node
    return None


def button(dialog, names):
    for node in nodes(dialog):
        if node.get_role() == Atspi.Role.PUSH_BUTTON and node.get_name() in names:
            return node
    return None


def choose(title, path, timeout=120):
    """Chooses `path` in the chooser titled `title` once it opens; returns what went wrong, or None
    once the chooser has closed on it."""
    deadline = time.monotonic() + timeout
    left = lambda: max(0.0, deadline - time.monotonic())  # noqa: E731
    dialog = until(lambda: window(title), left())
    if dialog is None:
        return f"no window {title!r} showed"
    # It opens on its recent files, where it accepts no path: Alt+Home takes it to a folder first.
    if not press_for(title, dialog, "alt+Home", lambda: place_selected(dialog, "Home"), left()):
        return "the chooser did not go to the home folder"
    entry = press_for(title, dialog, "ctrl+l", lambda: location_entry(dialog), left())
    if entry is None:
        return "the chooser's location entry did not open"

    def holds_path():
        Atspi.EditableText.set_text_contents(entry, path)
        return until(lambda: Atspi.Text.get_text(entry, 0, -1) == path, 2)
    if not until(holds_path, left()):
        return f"the location entry holds {Atspi.Text.get_text(entry, 0, -1)!r}, not the path"
    accept = button(dialog, ("Open", "Select"))
    if accept is None:
        return "the chooser has no Open button"
    Atspi.Action.do_action(accept, 0)
    if not until(lambda: window(title) is None, left()):
        return f"the chooser stayed open holding {Atspi.Text.get_text(entry, 0, -1)!r}"
    return None
