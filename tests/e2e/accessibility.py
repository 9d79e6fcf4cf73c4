"""Reads and drives an application's widgets from outside its process, over the accessibility bus, the way
a screen reader or an automation tool meets them: by role and spoken name, pressing buttons through their
actions and typing into fields through their editable text."""

import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

_started = False


def start():
    """Connects to the bus named by AT_SPI_BUS_ADDRESS; call once, after setting it."""
    global _started
    if not _started:
        Atspi.init()
        _started = True


def _choices(value):
    return (value,) if isinstance(value, str) else tuple(value)


class Node:
    def __init__(self, accessible):
        self.accessible = accessible

    @property
    def role(self):
        return self.accessible.get_role_name()

    @property
    def name(self):
        return self.accessible.get_name() or ""

    def children(self):
        count = self.accessible.get_child_count()
        found = []
        for index in range(count):
            child = self.accessible.get_child_at_index(index)
            if child is not None:
                found.append(Node(child))
        return found

    def states(self):
        return self.accessible.get_state_set()

    def showing(self):
        states = self.states()
        return states.contains(Atspi.StateType.SHOWING) and states.contains(Atspi.StateType.VISIBLE)

    def enabled(self):
        return self.states().contains(Atspi.StateType.ENABLED)

    def text(self):
        """The node's own text where it has a text interface (labels, fields), else its name."""
        text = self.accessible.get_text_iface()
        if text is None:
            return self.name
        return Atspi.Text.get_text(text, 0, Atspi.Text.get_character_count(text)) or ""

    def extents(self):
        component = self.accessible.get_component_iface()
        box = Atspi.Component.get_extents(component, Atspi.CoordType.SCREEN)
        return box.x, box.y, box.width, box.height

    def press(self):
        action = self.accessible.get_action_iface()
        if action is None:
            raise AssertionError("%s '%s' has no action" % (self.role, self.name))
        names = [Atspi.Action.get_action_name(action, index) for index in range(Atspi.Action.get_n_actions(action))]
        for wanted in ("Press", "press", "click"):
            if wanted in names:
                Atspi.Action.do_action(action, names.index(wanted))
                return
        raise AssertionError("%s '%s' offers no press action (%s)" % (self.role, self.name, ", ".join(names)))

    def toggle(self):
        """Turns a check box or switch through its own action, as assistive technology does: a press where it
        offers one (a click, which a switch may listen for), else its toggle."""
        action = self.accessible.get_action_iface()
        if action is None:
            raise AssertionError("%s '%s' has no action" % (self.role, self.name))
        names = [Atspi.Action.get_action_name(action, index) for index in range(Atspi.Action.get_n_actions(action))]
        for wanted in ("Press", "press", "click", "Toggle", "toggle"):
            if wanted in names:
                Atspi.Action.do_action(action, names.index(wanted))
                return
        raise AssertionError("%s '%s' offers no toggle action (%s)" % (self.role, self.name, ", ".join(names)))

    def checked(self):
        return self.states().contains(Atspi.StateType.CHECKED)

    def set_text(self, value):
        editable = self.accessible.get_editable_text_iface()
        if editable is None:
            raise AssertionError("%s '%s' is not editable" % (self.role, self.name))
        Atspi.EditableText.set_text_contents(editable, value)

    def walk(self, depth=40):
        """Every showing node below this one, depth first; hidden subtrees (other pages) are skipped."""
        stack = [(self, 0)]
        while stack:
            node, level = stack.pop()
            yield node
            if level >= depth:
                continue
            for child in reversed(node.children()):
                try:
                    if child.showing():
                        stack.append((child, level + 1))
                except gi.repository.GLib.Error:
                    continue


class Application:
    """One application process on the accessibility bus, found by its process id."""

    def __init__(self, pid, label):
        self.pid = pid
        self.label = label
        self.root = None

    def find_root(self, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            desktop = Atspi.get_desktop(0)
            for index in range(desktop.get_child_count()):
                app = desktop.get_child_at_index(index)
                try:
                    if app is not None and app.get_process_id() == self.pid:
                        # The harness runs no main loop, so cached children would never hear of changes.
                        app.set_cache_mask(Atspi.Cache.NONE)
                        self.root = Node(app)
                        return self.root
                except gi.repository.GLib.Error:
                    continue
            time.sleep(0.2)
        raise AssertionError("%s: the application did not appear on the accessibility bus" % self.label)

    def snapshot(self):
        """(role, name, text) of every showing node, for failure messages."""
        rows = []
        for node in self.root.walk():
            try:
                rows.append((node.role, node.name, node.text() if node.role in ("label", "text") else ""))
            except gi.repository.GLib.Error:
                continue
        return rows

    def find(self, role=None, name=None, contains=None, text=None):
        """The first showing node matching every criterion given; role and name may be one or a tuple."""
        for node in self.root.walk():
            try:
                if role is not None and node.role not in _choices(role):
                    continue
                if name is not None and node.name not in _choices(name):
                    continue
                if contains is not None and contains not in node.name:
                    continue
                if text is not None and node.text() != text:
                    continue
                return node
            except gi.repository.GLib.Error:
                continue
        return None

    def wait_for(self, timeout, what, **criteria):
        deadline = time.monotonic() + timeout
        while True:
            node = self.find(**criteria)
            if node is not None:
                return node
            if time.monotonic() >= deadline:
                return None
            time.sleep(0.25)

    def wait_for_enabled(self, timeout, **criteria):
        deadline = time.monotonic() + timeout
        while True:
            node = self.find(**criteria)
            if node is not None and node.enabled():
                return node
            if time.monotonic() >= deadline:
                return None
            time.sleep(0.25)
