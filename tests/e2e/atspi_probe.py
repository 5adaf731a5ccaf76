#!/usr/bin/python3
"""Reads a program's window as an assistive tool does: through the accessibility bus.

    atspi_probe.py tree PID [ROLE:NAME]   the application's tree, one node a line, once it
                                          shows a node of that role and name
    atspi_probe.py press PID ROLE:NAME    does that node's press action
    atspi_probe.py watch ROLE:NAME TEXT S every text inserted into a node of that role and
                                          name, from any application, until one holds TEXT
                                          (for S seconds at most)
    atspi_probe.py apps                   how many applications the bus shows

A node's line: its depth in indentation, role, name in quotes, then what it has of
"actions=", "description=", "labelled-by=" and "text=" (lists joined by "|"). Every wait
ends at a deadline (exit 3). Exit 2: no accessibility bindings (the reason on stderr).
"""

import sys
import time
import warnings

# Some calls that every release from Debian 12's on has are marked for removal in later ones.
warnings.filterwarnings("ignore", category=DeprecationWarning)

try:
    import gi

    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi, GLib
except (ImportError, ValueError) as error:
    sys.stderr.write(f"no AT-SPI bindings for Python ({error}): install python3-gi and gir1.2-atspi-2.0\n")
    sys.exit(2)

DEADLINE_S = 20.0
POLL_S = 0.02


def quoted(text):
    return '"' + (text or "").replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n") + '"'


def wanted(spec):
    role, _, name = spec.partition(":")
    return role, name


def application(pid):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        try:
            if app is not None and app.get_process_id() == pid:
                return app
        except GLib.Error:
            continue  # an application that went away as it was asked
    return None


def nodes(node, depth=0):
    yield node, depth
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is not None:
            yield from nodes(child, depth + 1)


def role_of(node):
    """The role's name, as Debian 12's library gives it: Debian 13's calls a push button a
    "button" (the same role, 43, by either name)."""
    role = node.get_role()
    if role == Atspi.Role.PUSH_BUTTON:
        return "push button"
    return Atspi.role_get_name(role)


def find(root, role, name):
    for node, _ in nodes(root):
        if role_of(node) == role and node.get_name() == name:
            return node
    return None


def pump(seconds):
    """Lets the bus's news in: the library keeps its view of the tree up to date from the
    events it handles, so a wait that only slept would see the tree as it first read it."""
    context = GLib.MainContext.default()
    end = time.monotonic() + seconds
    while True:
        while context.pending():
            context.iteration(False)
        if time.monotonic() >= end:
            return
        time.sleep(min(0.005, seconds))


def wait_for(role, name, pid):
    """The application and its node of that role and name, once both are on the bus."""
    end = time.monotonic() + DEADLINE_S
    while time.monotonic() < end:
        try:
            app = application(pid)
            node = app and (find(app, role, name) if role else app)
            if node is not None:
                return app, node
        except GLib.Error:
            pass  # the tree changed under the walk: walk it again
        pump(POLL_S)
    sys.stderr.write(f"no {role or 'application'} {quoted(name)} of process {pid} on the bus\n")
    try:
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            sys.stderr.write(f"on the bus: {quoted(app.get_name())}, process {app.get_process_id()}\n")
            if app.get_process_id() == pid:
                for node, depth in nodes(app):
                    sys.stderr.write(line(node, depth + 1) + "\n")
    except GLib.Error as error:
        sys.stderr.write(f"the bus cannot be read: {error}\n")
    sys.exit(3)


# The interfaces' methods are called through the interface: a node's own get_name would hide
# one of the same name.
def action_names(node):
    if "Action" not in node.get_interfaces():
        return []
    return [Atspi.Action.get_action_name(node, i) for i in range(Atspi.Action.get_n_actions(node))]


def line(node, depth):
    parts = ["  " * depth + role_of(node), quoted(node.get_name())]
    names = action_names(node)
    if names:
        parts.append("actions=" + "|".join(names))
    if node.get_description():
        parts.append("description=" + quoted(node.get_description()))
    labels = []
    for relation in node.get_relation_set() or []:
        if relation.get_relation_type() == Atspi.RelationType.LABELLED_BY:
            labels += [relation.get_target(i).get_name() for i in range(relation.get_n_targets())]
    if labels:
        parts.append("labelled-by=" + "|".join(quoted(label) for label in labels))
    if "Text" in node.get_interfaces():
        parts.append("text=" + quoted(Atspi.Text.get_text(node, 0, Atspi.Text.get_character_count(node))))
    return " ".join(parts)


def tree(pid, spec):
    app, _ = wait_for(*wanted(spec), pid)
    for node, depth in nodes(app):
        print(line(node, depth))


def press(pid, spec):
    _, node = wait_for(*wanted(spec), pid)
    names = action_names(node)
    lowered = [n.lower() for n in names]
    if "press" not in lowered:
        sys.stderr.write(f"{spec} has no press action (actions: {names})\n")
        sys.exit(1)
    if not Atspi.Action.do_action(node, lowered.index("press")):
        sys.stderr.write(f"{spec}: the press action failed\n")
        sys.exit(1)
    print("pressed " + spec)


def watch(spec, until, seconds):
    role, name = wanted(spec)
    loop = GLib.MainLoop()
    seen = {"done": False}

    def inserted(event):
        source = event.source
        try:
            if role_of(source) != role or source.get_name() != name:
                return
        except GLib.Error:
            return
        text = event.any_data if isinstance(event.any_data, str) else ""
        print("inserted " + quoted(text), flush=True)
        if until in text:
            seen["done"] = True
            loop.quit()

    listener = Atspi.EventListener.new(inserted)
    listener.register("object:text-changed:insert")
    # Registered with the bus's registry: a program started from now on sends its events.
    print("listening", flush=True)
    GLib.timeout_add(int(seconds * 1000), loop.quit)
    loop.run()
    listener.deregister("object:text-changed:insert")
    if not seen["done"]:
        sys.stderr.write(f"no text holding {quoted(until)} reached {spec}\n")
        sys.exit(3)


def main(argv):
    if len(argv) >= 3 and argv[1] == "tree":
        tree(int(argv[2]), argv[3] if len(argv) > 3 else "")
    elif len(argv) == 4 and argv[1] == "press":
        press(int(argv[2]), argv[3])
    elif len(argv) == 5 and argv[1] == "watch":
        watch(argv[2], argv[3], float(argv[4]))
    elif len(argv) == 2 and argv[1] == "apps":
        print(f"applications: {Atspi.get_desktop(0).get_child_count()}")
    else:
        sys.stderr.write(__doc__)
        sys.exit(64)


if __name__ == "__main__":
    Atspi.init()
    main(sys.argv)
