"""Reads and drives an application's widgets from outside its process, over the accessibility bus, the way
a screen reader or an automation tool meets them: by role and spoken name, pressing buttons through their
actions and typing into fields through their editable text.

It speaks AT-SPI's D-Bus interfaces itself rather than through libatspi: a walk of a window's tree asks each
node for its children in one call and the children's states in one round of calls sent together, and a
node's role (which never changes) once, where libatspi without its cache (the harness runs no main loop for
the cache to hear of changes) asked a node's child count, each child and each role every time, each call
awaited before the next. The roads wait by walking the trees over and over, so that was most of the CPU
the driver, the bus and the applications spent on them. Every answer is read afresh: nothing but the roles
is kept between walks."""

import os
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, Gio, GLib  # noqa: E402

_ACCESSIBLE = "org.a11y.atspi.Accessible"
_ACTION = "org.a11y.atspi.Action"
_COMPONENT = "org.a11y.atspi.Component"
_EDITABLE_TEXT = "org.a11y.atspi.EditableText"
_TEXT = "org.a11y.atspi.Text"
_PROPERTIES = "org.freedesktop.DBus.Properties"
_REGISTRY = ("org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root")
# An application answers on its own thread, but a sanitized one on a loaded machine can take seconds.
_CALL_TIMEOUT_MS = 20000
# Well below the replies a bus lets one connection have pending (dbus-daemon's default is 128; the
# roads' buses allow as many as a session bus does).
_CALLS_IN_FLIGHT = 32
_SCREEN = 0  # ATSPI_COORD_TYPE_SCREEN

# The pause between two looks of a wait. A walk used to take about half a second of its own (more on a
# loaded machine) before the quarter-second pause; now it takes a fraction of that, so the pause is longer
# and a state is still seen as soon after it shows as before, for a third of the looks.
POLL_SECONDS = 0.5

_connection = None
_roles = {}  # (bus name, path) -> role name: an object's role is fixed, and its path names it alone
_interfaces = {}  # (bus name, path) -> the interfaces it implements, fixed as well


def start():
    """Connects to the bus named by AT_SPI_BUS_ADDRESS; call once, after setting it."""
    global _connection
    if _connection is None:
        _connection = Gio.DBusConnection.new_for_address_sync(
            os.environ["AT_SPI_BUS_ADDRESS"],
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)


def _call(bus, path, interface, method, arguments=None, reply="()"):
    return _connection.call_sync(bus, path, interface, method, arguments, GLib.VariantType(reply),
                                 Gio.DBusCallFlags.NONE, _CALL_TIMEOUT_MS, None).unpack()


def _call_all(calls):
    """Sends every (bus, path, interface, method, arguments, reply type), _CALLS_IN_FLIGHT at a time, and
    gives their answers in the same order, None for a call that failed (an object gone meanwhile). The bus
    refuses a connection more replies pending than its limit: sent all at once to an application too busy
    to answer them as they come, the calls past it failed, and what lay below their nodes was left out."""
    answers = [None] * len(calls)
    waiting = [len(calls)]
    sent = [0]

    def send_next():
        index = sent[0]
        sent[0] += 1
        bus, path, interface, method, arguments, reply = calls[index]
        _connection.call(bus, path, interface, method, arguments, GLib.VariantType(reply), Gio.DBusCallFlags.NONE,
                         _CALL_TIMEOUT_MS, None, done, index)

    def done(connection, result, index):
        try:
            answers[index] = connection.call_finish(result).unpack()
        except GLib.Error:
            pass
        waiting[0] -= 1
        if sent[0] < len(calls):
            send_next()

    while sent[0] < min(len(calls), _CALLS_IN_FLIGHT):
        send_next()
    context = GLib.MainContext.default()
    while waiting[0] > 0:
        context.iteration(True)
    return answers


def _choices(value):
    return (value,) if isinstance(value, str) else tuple(value)


class StateSet:
    """A node's states as AT-SPI sends them: a bit for each Atspi.StateType."""

    def __init__(self, words):
        self.bits = sum(word << (32 * index) for index, word in enumerate(words))

    def contains(self, state):
        return bool(self.bits >> int(state) & 1)


def _shown(states):
    return states.contains(Atspi.StateType.SHOWING) and states.contains(Atspi.StateType.VISIBLE)


class Node:
    def __init__(self, bus, path):
        self.bus = bus
        self.path = path

    def __eq__(self, other):
        return isinstance(other, Node) and (self.bus, self.path) == (other.bus, other.path)

    def __hash__(self):
        return hash((self.bus, self.path))

    def _call(self, interface, method, arguments=None, reply="()"):
        return _call(self.bus, self.path, interface, method, arguments, reply)

    @property
    def role(self):
        key = (self.bus, self.path)
        if key not in _roles:
            (role,) = self._call(_ACCESSIBLE, "GetRole", reply="(u)")
            _roles[key] = Atspi.role_get_name(Atspi.Role(role))
        return _roles[key]

    @property
    def name(self):
        (name,) = self._call(_PROPERTIES, "Get", GLib.Variant("(ss)", (_ACCESSIBLE, "Name")), "(v)")
        return name or ""

    def _implements(self, interface):
        key = (self.bus, self.path)
        if key not in _interfaces:
            (_interfaces[key],) = self._call(_ACCESSIBLE, "GetInterfaces", reply="(as)")
        return interface in _interfaces[key]

    def children(self):
        """The node's children, hidden ones too; none once the node is gone."""
        try:
            (children,) = self._call(_ACCESSIBLE, "GetChildren", reply="(a(so))")
        except GLib.Error:
            return []
        return [Node(bus, path) for bus, path in children]

    def states(self):
        """The node's states; only DEFUNCT for a node gone meanwhile, as libatspi answers, so a control that
        went away reads as neither showing nor enabled."""
        try:
            (words,) = self._call(_ACCESSIBLE, "GetState", reply="(au)")
        except GLib.Error:
            return StateSet([1 << int(Atspi.StateType.DEFUNCT)])
        return StateSet(words)

    def showing(self):
        return _shown(self.states())

    def enabled(self):
        return self.states().contains(Atspi.StateType.ENABLED)

    def checked(self):
        return self.states().contains(Atspi.StateType.CHECKED)

    def text(self):
        """The node's own text where it has a text interface (labels, fields), else its name."""
        if not self._implements(_TEXT):
            return self.name
        (count,) = self._call(_PROPERTIES, "Get", GLib.Variant("(ss)", (_TEXT, "CharacterCount")), "(v)")
        (text,) = self._call(_TEXT, "GetText", GLib.Variant("(ii)", (0, count)), "(s)")
        return text or ""

    def extents(self):
        """(x, y, width, height) on the screen; TypeError for a node without a place of its own, or one that
        went away while it was looked at."""
        try:
            if not self._implements(_COMPONENT):
                raise TypeError("%s has no extents" % self.path)
            (box,) = self._call(_COMPONENT, "GetExtents", GLib.Variant("(u)", (_SCREEN,)), "((iiii))")
        except GLib.Error as gone:
            raise TypeError("%s has no extents: %s" % (self.path, gone.message)) from gone
        return tuple(box)

    def act(self, wanted, what="press"):
        """Does the first of the `wanted` actions the node offers."""
        if not self._implements(_ACTION):
            raise AssertionError("%s '%s' has no action" % (self.role, self.name))
        (actions,) = self._call(_ACTION, "GetActions", reply="(a(sss))")
        names = [action[0] for action in actions]
        for name in wanted:
            if name in names:
                self._call(_ACTION, "DoAction", GLib.Variant("(i)", (names.index(name),)), "(b)")
                return
        raise AssertionError("%s '%s' offers no %s action (%s)" % (self.role, self.name, what, ", ".join(names)))

    def press(self):
        self.act(("Press", "press", "click"))

    def toggle(self):
        """Turns a check box or switch through its own action, as assistive technology does: a press where it
        offers one (a click, which a switch may listen for), else its toggle."""
        self.act(("Press", "press", "click", "Toggle", "toggle"), "toggle")

    def set_text(self, value):
        if not self._implements(_EDITABLE_TEXT):
            raise AssertionError("%s '%s' is not editable" % (self.role, self.name))
        self._call(_EDITABLE_TEXT, "SetTextContents", GLib.Variant("(s)", (value,)), "(b)")

    def walk(self, depth=40):
        """Every showing node below this one, depth first, this one first; hidden subtrees (other pages) are
        skipped. The tree is read a level at a time, each level's questions sent together, before the first
        node is given: a node that goes away meanwhile is left out with what lies below it."""
        return _depth_first(self, self.showing_tree(depth))

    def showing_tree(self, depth=40):
        """{node: its showing children} for this node and every showing node below it, `depth` levels down."""
        below = {}
        level = [self]
        for _ in range(depth):
            listed = _call_all([(node.bus, node.path, _ACCESSIBLE, "GetChildren", None, "(a(so))") for node in level])
            groups = [[Node(bus, path) for bus, path in answer[0]] if answer else [] for answer in listed]
            every = [child for group in groups for child in group]
            states = _call_all([(child.bus, child.path, _ACCESSIBLE, "GetState", None, "(au)") for child in every])
            shown = {child for child, state in zip(every, states) if state and _shown(StateSet(state[0]))}
            unknown = [child for child in shown if (child.bus, child.path) not in _roles]
            roles = _call_all([(child.bus, child.path, _ACCESSIBLE, "GetRole", None, "(u)") for child in unknown])
            for child, role in zip(unknown, roles):
                if role:
                    _roles[(child.bus, child.path)] = Atspi.role_get_name(Atspi.Role(role[0]))
                else:
                    shown.discard(child)  # gone before its role was read
            following = []
            for node, group in zip(level, groups):
                below[node] = [child for child in group if child in shown]
                following.extend(below[node])
            level = following
            if not level:
                break
        return below

    def laid_out(self, depth=40):
        """(showing tree, {node: name}, {node: extents or None}) of this node and every showing node below
        it, each kind of question sent together; None when a node went away while it was read (the page
        was drawn anew), so that the caller reads it again."""
        below = self.showing_tree(depth)
        nodes = list(_depth_first(self, below))
        names = _names(nodes)
        boxes = _call_all([(node.bus, node.path, _COMPONENT, "GetExtents", GLib.Variant("(u)", (_SCREEN,)), "((iiii))")
                           for node in nodes])
        if any(name is None for name in names):
            return None
        return below, dict(zip(nodes, names)), {node: tuple(box[0]) if box else None for node, box in zip(nodes, boxes)}


def _depth_first(top, below):
    stack = [top]
    while stack:
        node = stack.pop()
        yield node
        stack.extend(reversed(below.get(node, ())))


def _names(nodes):
    """Each node's name, None for one that went away, asked together."""
    answers = _call_all([(node.bus, node.path, _PROPERTIES, "Get", GLib.Variant("(ss)", (_ACCESSIBLE, "Name")), "(v)")
                         for node in nodes])
    return [(answer[0] or "") if answer else None for answer in answers]


class Application:
    """One application process on the accessibility bus, found by its process id."""

    def __init__(self, pid, label):
        self.pid = pid
        self.label = label
        self.root = None

    def find_root(self, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                (apps,) = _call(*_REGISTRY, _ACCESSIBLE, "GetChildren", reply="(a(so))")
            except GLib.Error:
                apps = []
            for bus, path in apps:
                try:
                    (pid,) = _call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "GetConnectionUnixProcessID", GLib.Variant("(s)", (bus,)), "(u)")
                except GLib.Error:
                    continue
                if pid == self.pid:
                    self.root = Node(bus, path)
                    return self.root
            time.sleep(0.2)
        raise AssertionError("%s: the application did not appear on the accessibility bus" % self.label)

    def snapshot(self):
        """(role, name, text) of every showing node, for failure messages."""
        rows = []
        for node in self.root.walk():
            try:
                rows.append((node.role, node.name, node.text() if node.role in ("label", "text") else ""))
            except GLib.Error:
                continue
        return rows

    def find_all(self, role=None, name=None, contains=None):
        """Every showing node matching every criterion given, in walk order; a node that went away while it
        was read is left out."""
        found = [node for node in self.root.walk() if role is None or node.role in _choices(role)]
        if name is not None or contains is not None:
            named = zip(found, _names(found))
            found = [node for node, spoken in named if spoken is not None
                     and (name is None or spoken in _choices(name)) and (contains is None or contains in spoken)]
        return found

    def find(self, role=None, name=None, contains=None, text=None):
        """The first showing node matching every criterion given; role and name may be one or a tuple."""
        for node in self.find_all(role, name, contains):
            try:
                if text is None or node.text() == text:
                    return node
            except GLib.Error:
                continue
        return None

    def wait_for(self, timeout, what, **criteria):
        deadline = time.monotonic() + timeout
        while True:
            node = self.find(**criteria)
            if node is not None:
                return node
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            time.sleep(min(POLL_SECONDS, left))  # the last look comes at the deadline, not after it

    def wait_for_enabled(self, timeout, **criteria):
        deadline = time.monotonic() + timeout
        while True:
            node = self.find(**criteria)
            if node is not None and node.enabled():
                return node
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            time.sleep(min(POLL_SECONDS, left))  # the last look comes at the deadline, not after it
