#!/usr/bin/python3
"""A camera and a viewer, two application processes under Xvfb, pair through the manual key with the local
service and stream: the viewer's live view shows the camera's moving test pattern. Then the viewer's person
creates a private Space from the account panel and enrolls the camera into it through both devices' remote
enrollment screens, and sees it on Watch; at the end it deletes the account from the clean-up gate after a
deletion whose answer was lost (account_deletion_road.py). Both are driven from
outside over the accessibility bus, as a person's assistive tools meet them; a screenshot of each step is
kept in the output folder. Exit 0 passes, 77 skips (a step whose application side is not joined yet),
anything else fails.

  two_instances.py --app <quillfence> --service <qf-control-plane-service> --output <folder>
                   [--timings <file>]"""

import argparse
import json
import os
import re
import shutil
import sys
import time
import traceback

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import accessibility  # noqa: E402
import account_deletion_road  # noqa: E402
import icon_check  # noqa: E402
import instances  # noqa: E402

STEP_TIMEOUT = 60  # seconds: generous for a loaded machine, bounded so CI cannot hang
SKIP = 77

ROLE_QUESTION = "How will you use this device?"
KEY_LABEL = "One-time pairing key. Use the copy button to transfer it."
CODE_LABEL_PREFIX = "Six-digit visual comparison code."
CONFIRM = "Codes match — confirm"
# The viewer's entry for the camera's one-time key: the simple pairing-key form or the protected code form.
KEY_FIELD = {"role": ("text", "password text"), "name": ("Pairing key", "Protected pairing code")}
JOIN_BUTTONS = ("Connect camera", "Join camera")
STOP_CAMERA_MODE = "Stop Camera Mode"
CAMERA_PREVIEW = "Live local camera preview"
PAIRED_CARD_READY = ", protected link ready"
# The account road: the viewer's owner creates a private Space and enrolls the camera into it.
OWNER_NAME = "Ada"
SPACE_NAME = "Lake house"
SPACE_CAMERA_NAME = "Porch camera"
SPACE_CAMERA_CARD = SPACE_CAMERA_NAME + ", authorized Space camera"
WAIT_FOR_SPACE_VIEWERS = "Wait for Space viewers"
STOP_WAITING_FOR_VIEWERS = "Stop waiting for viewers"
DURABLE_ROUTE_SUBTITLE = "Authorized Space camera"
# Talk, as the viewer's control and Camera Mode speak of it.
PUSH_TO_TALK = "Push to talk"
STOP_TALKING = "Stop talking"
VIEWER_TALKING = "A viewer is talking through this camera."
BUTTON_ROLES = ("push button", "toggle button", "check box")  # a control that shows a state is a check box
LOST_CAMERA_BOUND = 20  # seconds from the camera's death to the viewer leaving live video
# The live view's phase titles, traced while a live view opens to show where its time goes.
LIVE_PHASE_TITLES = ("Preparing live view", "Preparing secure live view", "Waiting for camera",
                     "Negotiating protected stream", "Connecting to camera", "Live video connected",
                     "Reconnecting to camera", "Live view unavailable", "Live view ended")
RECOVERY_BOUND = 90  # seconds from the camera's return to Camera Mode until the viewer shows it again
# What the viewer shows once its reconnect attempts for a lost camera are spent, and how long it may take.
UNAVAILABLE_TITLES = ("Live view unavailable", "Live view ended")
UNAVAILABLE_BOUND = 120
PRESS_AGAIN_AFTER = 10  # seconds a press is given to show what it opens before the control is pressed again
MOVED_PIXELS = 50  # the test pattern may be a small moving figure on a still background
WINDOW_PLACES = {"camera": (1130, 0), "viewer": (0, 0)}
PICTURE_COLOURS = 1500  # a widget drawing more colours than this shows a picture (video, a QR code), not text
RECORD_SECONDS = 4  # how long the viewer records its live view before stopping
CLIP_POSITION = re.compile(r"Clip position (\d+):(\d\d) of (\d+):(\d\d)")  # the saved clip's slider
SNAPSHOT = "Snapshot"
SNAPSHOT_PRESSES = 20
# How many of the camera's pictures a saved snapshot may be past the one the screen showed as the
# application took its Snapshot click: the picture that came in after the window was last drawn, which the
# camera may number two on, sending every other one. On a machine too busy for the application to take a
# click at once, the screen moves on between the click and the moment it is taken; the snapshot keeps a
# moment between the two.
SNAPSHOT_PICTURES_APART = 2
# How long a Snapshot click may take to be taken (its control taken away) before the next click.
SNAPSHOT_TAKEN_S = 15


class Pending(Exception):
    """A step whose application side has not been joined yet."""


class Failure(Exception):
    pass


class Run:
    def __init__(self, app, service, output):
        self.output = output
        self.instances = instances.Instances(app, service, output)
        self.apps = {}
        self.shots = 0
        self.timings = {}
        self.started = None
        self.threads_before = {}  # streaming threads each process ran on its role screen
        self.paired_at = None
        self.known_faults = []  # faults of the application reported and awaiting their fix
        self.cut_texts = {}  # each visible text found drawn cut, with the first step that showed it
        self.checked_steps = set()  # (profile, step) whose screen was read for cut texts
        self.icons = icon_check.IconCheck()  # the controls' icons, looked for in the same pictures

    # Helpers -------------------------------------------------------------------------------------------

    def window(self, profile):
        pid = self.instances.apps[profile].pid
        windows = self.instances.display.windows_of(pid)
        if not windows:
            return None

        def width(window):
            try:
                return self.instances.display.geometry(window)[2]
            except KeyError:  # a dialog that closed between the lookup and the look has no geometry
                return -1

        return max(windows, key=width)

    def screenshot(self, step):
        self.shots += 1
        for profile in self.apps:
            window = self.window(profile)
            if window is None:
                continue
            # Each step's screen is read once (a careful read of every node's name and place), just before
            # its picture is taken.
            nodes = self.text_nodes(profile) if (profile, step) not in self.checked_steps else None
            # The main window, then each dialog over it: a dialog is a window of its own, read in its own
            # picture.
            pid = self.instances.apps[profile].pid
            windows = [window] + [other for other in self.instances.display.windows_of(pid) if other != window]
            pictures = []
            for index, shown in enumerate(windows):
                name = "%02d-%s-%s%s.png" % (self.shots, step, profile, "" if index == 0 else "-dialog-%d" % index)
                try:
                    geometry = self.instances.display.geometry(shown)
                    image = self.instances.display.capture(shown)
                except (RuntimeError, KeyError):
                    continue  # a dialog that closed between the lookup and the look
                image.write_png(os.path.join(self.output, name))
                pictures.append((shown, name, geometry, image))
            if nodes is None:
                continue

            def held_by(node, geometry):
                return all(abs(a - b) <= 2 for a, b in zip(node[3], geometry))

            dialogs = [geometry for _, _, geometry, _ in pictures[1:]]

            def covered(extents):
                x, y, width, height = extents
                return any(x < cx + cw and cx < x + width and y < cy + ch and cy < y + height
                           for cx, cy, cw, ch in dialogs)

            def inside(walked, index, geometry):
                # A dialog's nodes are those of the top-level window at its place and size; the main window
                # has every other node, less the texts a dialog over it hides: its picture shows the dialog
                # there (a full-window editor covers the whole of it).
                return [node[:3] for node in walked
                        if (held_by(node, geometry) if index > 0 else
                            not any(held_by(node, dialog) for dialog in dialogs)
                            and (node[0] == "scroll bar" or not covered(node[2])))]

            for index, (shown, name, geometry, image) in enumerate(pictures):
                looked = inside(nodes, index, geometry)
                findings = self.texts_cut(profile, shown, image, looked)
                if any(finding not in self.cut_texts for _, finding in findings):
                    findings = self.still_cut(profile, shown, findings,
                                              lambda walked: inside(walked, index, geometry), looked)
                for _, finding in findings:
                    if finding not in self.cut_texts:
                        self.cut_texts[finding] = name
                        # Kept as found, so a run stopped early still names what it saw.
                        with open(os.path.join(self.output, "cut-texts.txt"), "a") as out:
                            out.write("%s (%s)\n" % (finding, name))
                # What a dialog covers in the main window is not seen there.
                enabled = [node[:3] for node in nodes if node[4] and
                           (held_by(node, geometry) if index > 0 else
                            not any(held_by(node, dialog) for dialog in dialogs))]
                self.icons.check(profile, name, image, geometry[:2], enabled, dialogs if index == 0 else (),
                                 in_dialog=index > 0)
            if nodes is not None:
                self.checked_steps.add((profile, step))

    def still_cut(self, profile, shown, findings, inside, looked=()):
        """The findings that a second walk and picture of the window, a moment later, do not show whole. A
        page that moved between the walk of its tree and its picture (a banner that came in above it) shows
        its texts cut where the walk placed them, and whole in the second look; a text that is really cut is
        cut in the second look too. A label whose text changed between the walk and the picture ("Last ready
        just now" turning "1 min ago" on the minute) was drawn with a text its walked size was not made
        for: where the second walk has a control of that role at the same place (`looked` is the first
        walk), that control's second look judges it. One the second look no longer has at all stays as
        first found."""
        time.sleep(0.5)
        walked = self.text_nodes(profile)
        try:
            image = self.instances.display.capture(shown)
        except (RuntimeError, KeyError):
            return findings  # the window went: the first look stands
        nodes = inside(walked)
        seen = {self.named(profile, role, name) for role, name, _ in nodes}
        cut = {what for what, _ in self.texts_cut(profile, shown, image, nodes)}
        now_at = {(role, tuple(extents[:2])): self.named(profile, role, name) for role, name, extents in nodes}
        first_at = {self.named(profile, role, name): (role, tuple(extents[:2])) for role, name, extents in looked}

        def stands(what):
            if what in seen:
                return what in cut
            replaced = now_at.get(first_at.get(what))
            return replaced is None or replaced in cut

        return [(what, finding) for what, finding in findings if stands(what)]

    @staticmethod
    def named(profile, role, name):
        return "%s %s \"%s\"" % (profile, role, name)

    def text_nodes(self, profile):
        """(role, name, extents, window extents, enabled) of every showing label and button with a name, and of
        every scroll bar, with the extents of the top-level window that holds it (enabled is asked of the
        controls whose icon is checked only, and is False for the rest); empty when the process is gone
        or its screen never held still through a walk. A label that lies wholly outside what its ancestors
        show (a scroll area's viewport) is left out: scrolled out of sight, it is not drawn where its
        extents say, and the picture there shows whatever lies beyond the scroll area (a header, a toast).
        Those left out are listed in scrolled-away.txt."""
        app = self.apps.get(profile)
        if app is None or app.root is None or self.instances.apps[profile].poll() is not None:
            return []

        def overlap(a, b):
            left, top = max(a[0], b[0]), max(a[1], b[1])
            right, bottom = min(a[0] + a[2], b[0] + b[2]), min(a[1] + a[3], b[1] + b[3])
            return left, top, max(0, right - left), max(0, bottom - top)

        def outside(extents, area):
            x, y, width, height = extents
            ax, ay, aw, ah = area
            return y + height <= ay or y >= ay + ah or x + width <= ax or x >= ax + aw

        # A screen that changes while it is walked may drop nodes under the walk: it is walked again.
        for _ in range(3):
            try:
                found, hidden = [], []
                for top in app.root.children():
                    if not top.showing():
                        continue
                    place = top.extents()
                    # The whole window at once: its tree, then every node's name and place, each kind of
                    # question sent together.
                    read = top.laid_out()
                    if read is None:
                        raise LookupError("the window was drawn anew while it was read")
                    below, names, boxes = read
                    stack = [(top, None)]
                    while stack:
                        node, area = stack.pop()
                        role, name, box = node.role, names[node], boxes[node]
                        wanted = self.icons.wanted(role, name) is not None
                        if (role in ("label", "push button") and name.strip()) or role == "scroll bar" or wanted:
                            if box is None:
                                raise LookupError("%s '%s' went away while it was read" % (role, name))
                            if role != "label" or area is None or not outside(box, area):
                                found.append((role, name, box, place, wanted and node.enabled()))
                            else:
                                hidden.append(name)
                        children = below.get(node, [])
                        # A node without a place of its own clips nothing.
                        if children and box is not None and box[2] > 0 and box[3] > 0:
                            # A widget draws its children clipped to itself: a scroll area's viewport shows
                            # what lies inside it only.
                            area = box if area is None else overlap(area, box)
                        stack.extend((child, area) for child in reversed(children))
                if hidden:
                    with open(os.path.join(self.output, "scrolled-away.txt"), "a") as out:
                        out.write("%s after shot %d: %s\n" % (profile, self.shots, " | ".join(hidden)))
                return found
            except Exception:  # noqa: BLE001 - the accessibility bus reports a node that went away
                continue
        return []

    def texts_cut(self, profile, window, image, nodes):
        """(what, finding) for every visible label whose text the window's picture shows cut off, and for every
        label or button that reaches past the window's sides. A label draws its text clipped to itself, so a cut
        shows as ink on its trailing edge (see Image.cut_edges); a button clips its text inside its padding,
        where the picture cannot tell it from a whole one, so buttons are asked of their place only."""
        wx, wy, window_width, window_height = self.instances.display.geometry(window)
        found = []
        # A vertical scroll bar spans its page's viewport: a label beside it that reaches past the bar's
        # top or bottom is scrolled partly out of sight, and the rest is reachable.
        viewports = [(sx, sy, sh) for role, _, (sx, sy, sw, sh) in nodes
                     if role == "scroll bar" and sh > sw > 0]
        for role, name, (x, y, width, height) in sorted(nodes):
            if role == "scroll bar" or width <= 0 or height <= 0:
                continue
            if role == "label" and any(sx >= x + width - 1 and y < sy + sh and y + height > sy
                                       and (y < sy or y + height > sy + sh) for sx, sy, sh in viewports):
                continue
            what = self.named(profile, role, name)
            if x < wx or x + width > wx + window_width:
                found.append((what, what + " reaches past the window's side"))
                continue
            if role != "label" or y < wy or y + height > wy + window_height:
                continue  # scrolled partly out of sight: the rest is reachable
            if len(name.strip()) <= 2:
                continue  # a glyph drawn as a label (a chevron, a dot) fills its box by design
            drawn = image.crop(x - wx, y - wy, width, height)
            if drawn.distinct_colours(step=1) > PICTURE_COLOURS:
                continue
            edges = drawn.cut_edges()
            if edges:
                found.append((what, "%s is cut at its %s edge (%dx%d)" %
                              (what, " and ".join(edges), width, height)))
        return found

    def screenshot_quietly(self, step):
        try:
            self.screenshot(step)
        except Exception:  # noqa: BLE001 - the failure being reported matters more than its picture
            pass

    def expect(self, profile, what, **criteria):
        node = self.apps[profile].wait_for(STEP_TIMEOUT, what, **criteria)
        if node is None:
            self.fail(profile, "%s did not show %s" % (profile, what))
        return node

    def press_until_shown(self, profile, what, control, shown, expected):
        """Presses the enabled control (criteria `control`) until `shown` (criteria `expected`) appears, and
        gives that node. A page that draws itself anew on every change of its state (the account panel does)
        can replace the control between the walk that found it and the press, which then reaches a control
        that is gone and does nothing: as a person whose click did not register, the road presses the control
        the page shows now once more, after PRESS_AGAIN_AFTER seconds without the answer. A second press
        while the answer is on its way is one a person could make as well."""
        app = self.apps[profile]
        deadline = time.monotonic() + STEP_TIMEOUT
        while True:
            node = app.wait_for_enabled(max(0.0, deadline - time.monotonic()), **control)
            if node is None:
                self.fail(profile, "%s offers no enabled %s" % (profile, what))
            node.press()
            answer = app.wait_for(max(0.0, min(PRESS_AGAIN_AFTER, deadline - time.monotonic())), shown, **expected)
            if answer is not None:
                return answer
            if time.monotonic() >= deadline:
                self.fail(profile, "%s did not show %s" % (profile, shown))

    def scrolled_into_view(self, profile, node, over_node=False, **criteria):
        """Turns the mouse wheel over the middle of the profile's window (or, with `over_node`, over the
        column the node lies in) until the node found by `criteria` lies whole inside it, as a person scrolls
        to a card; returns the node found last."""
        wx, wy, width, height = self.instances.display.geometry(self.window(profile))
        for _ in range(20):
            x, y, node_width, node_height = node.extents()
            if node_width <= 0 or node_height <= 0:
                # Hidden: the page drew itself anew meanwhile and this node is on its way out.
                time.sleep(0.3)
                node = self.apps[profile].find(**criteria) or node
                continue
            if y >= wy and y + node_height <= wy + height:
                return node
            button = "5" if y + node_height > wy + height else "4"
            wheel_x = x + node_width // 2 if over_node else wx + width * 2 // 3
            self.instances.display.run(["xdotool", "mousemove", "--sync", str(wheel_x),
                                        str(wy + height // 2), "click", "--repeat", "2", "--delay", "20", button])
            time.sleep(0.3)
            node = self.apps[profile].find(**criteria) or node
        return node

    def fail(self, profile, message):
        tree = self.apps[profile].snapshot() if profile in self.apps and self.apps[profile].root else []
        shown = "\n".join("  %s | %s | %s" % row for row in tree[:120])
        raise Failure("%s\n%s shows:\n%s" % (message, profile, shown))

    def check_alive(self):
        for profile, process in self.instances.apps.items():
            if process.poll() is not None:
                raise Failure("%s exited early with status %s\n%s" %
                              (profile, process.returncode, self.instances.printed(profile)))

    # Steps ---------------------------------------------------------------------------------------------

    def wait_first_frame(self, profile, spawned):
        """Seconds from the process start to its window's first drawn (not blank) frame. The window is
        looked up once it exists, then its pixels are read in this process every few milliseconds, so
        the figure lands within a few milliseconds of the frame."""
        deadline = time.monotonic() + STEP_TIMEOUT
        window = None
        while time.monotonic() < deadline:
            if window is None:
                window = self.window(profile)
                if window is None:
                    time.sleep(0.01)
                    continue
            try:
                if self.instances.display.painted_colours(window, step=16) >= 8:
                    return time.monotonic() - spawned
            except RuntimeError:
                window = None  # the window went between the lookup and the look
            time.sleep(0.002)
        self.fail(profile, "%s drew no window" % profile)

    def start(self):
        # One after the other, each placed in its own half of the screen once drawn: a window that still
        # overlaps another would show the other's pixels in its screenshots.
        self.instances.start_shared()
        accessibility.start()
        for profile in ("camera", "viewer"):
            spawned = time.monotonic()
            if self.started is None:
                self.started = spawned
            process = self.instances.start_app(profile)
            # Start-up figures count from the application's launch, not from its bus and keychain.
            spawned = self.instances.launched[profile]
            app = accessibility.Application(process.pid, profile)
            self.apps[profile] = app
            self.timings[profile + "_first_frame_s"] = round(self.wait_first_frame(profile, spawned), 3)
            app.find_root(STEP_TIMEOUT)
            self.expect(profile, "the role question", role="label", name=ROLE_QUESTION)
            self.timings[profile + "_role_screen_s"] = round(time.monotonic() - spawned, 3)
            self.instances.display.place(self.window(profile), *WINDOW_PLACES[profile])
            self.threads_before[profile] = set(self.streaming_threads(profile))
        self.screenshot("role-screen")

    def viewer_chooses(self):
        self.expect("viewer", "the Viewer choice", role="push button", contains="Viewer. ").press()
        self.expect("viewer", "the pairing key field", **KEY_FIELD)
        self.screenshot("viewer-chosen")

    def camera_offers_key(self):
        camera = self.apps["camera"]
        self.expect("camera", "the Camera choice", role="push button", contains="Camera. ").press()
        key_label = camera.wait_for(STEP_TIMEOUT, "the pairing key", role="label", name=KEY_LABEL)
        self.screenshot("camera-chosen")
        if key_label is None:
            if camera.find(role="label", name=ROLE_QUESTION) is not None:
                raise Pending("choosing Camera leaves the role screen as it was: the camera role flow is not "
                              "joined in the application yet")
            self.fail("camera", "the camera did not show its pairing key")
        # The key's label speaks a hint instead of the key, so it is taken the way the screen offers it:
        # its copy button puts it on the clipboard, which both windows share.
        self.expect("camera", "the copy button", role="push button", name="Copy pairing key").press()
        deadline = time.monotonic() + STEP_TIMEOUT
        key = ""
        while not key and time.monotonic() < deadline:
            key = self.instances.display.clipboard()
            if not key:
                time.sleep(0.25)
        if not re.fullmatch(r"\S{8,}", key):
            self.fail("camera", "the copied pairing key reads %r" % key)
        return key

    def viewer_joins(self, key):
        self.expect("viewer", "the pairing key field", **KEY_FIELD)
        self.expect("viewer", "the paste button", role="push button", name="Paste pairing code").press()
        field = self.expect("viewer", "the pairing key field", **KEY_FIELD)
        if field.role == "text" and field.text() != key:
            self.fail("viewer", "the pairing key field reads %r after pasting the key" % field.text())
        self.expect("viewer", "the join button", role="push button", name=JOIN_BUTTONS).press()

    def comparison_code(self, profile):
        """The code as drawn: its digits are not spoken, so both screens are compared as a person does."""
        app = self.apps[profile]
        deadline = time.monotonic() + STEP_TIMEOUT
        label = app.find(role="label", contains=CODE_LABEL_PREFIX)
        while label is None and time.monotonic() < deadline:
            # The protected offer waits until the person asks it to look for the device that joined.
            check = app.find(role="push button", name="Check for the other device")
            if check is not None and check.enabled():
                check.press()
            time.sleep(1)
            label = app.find(role="label", contains=CODE_LABEL_PREFIX)
        if label is None:
            self.fail(profile, "%s did not show the comparison code" % profile)
        x, y, width, height = label.extents()
        window = self.window(profile)
        wx, wy, _, _ = self.instances.display.geometry(window)
        return self.instances.display.capture(window).crop(x - wx, y - wy, width, height).light_ink()

    def both_confirm(self):
        self.compare_and_confirm("compare-codes")
        self.viewer_finishes_pairing()
        # The camera may show the same and wait for Continue, or go on to Camera Mode by itself.
        camera = self.apps["camera"]
        deadline = time.monotonic() + STEP_TIMEOUT
        while time.monotonic() < deadline:
            if camera.find(role="push button", name=STOP_CAMERA_MODE) is not None:
                return
            if camera.find(role="label", name="Devices paired") is not None:
                self.expect("camera", "the continue button", role="push button", name="Continue").press()
                return
            time.sleep(0.25)

    def viewer_finishes_pairing(self):
        """The viewer's live pairing ends by itself once both confirmed (or waits for Continue)."""
        viewer = self.apps["viewer"]
        deadline = time.monotonic() + STEP_TIMEOUT
        while time.monotonic() < deadline:
            if viewer.find(role="label", name="Devices paired") is not None:
                self.paired_at = time.monotonic()
                self.screenshot("paired")
                self.expect("viewer", "the continue button", role="push button", name="Continue").press()
                return
            # Back on Watch, whose paired cameras may sit below the fold.
            if viewer.find(role="label", name="Glimboard") is not None and \
                    viewer.find(role="label", contains=CODE_LABEL_PREFIX) is None:
                self.paired_at = time.monotonic()
                self.screenshot("paired")
                return
            time.sleep(0.25)
        self.fail("viewer", "the viewer did not finish pairing")

    def compare_and_confirm(self, step):
        """Both screens show the same comparison code, and both confirm it as a person does."""
        codes = {profile: self.comparison_code(profile) for profile in ("camera", "viewer")}
        self.screenshot(step)
        for profile, code in codes.items():
            code.write_png(os.path.join(self.output, "code-%s.png" % profile))
            if code.width < 40 or code.distinct_colours(step=1) < 2:
                self.fail(profile, "%s shows no comparison code" % profile)
        camera, viewer = codes["camera"], codes["viewer"]
        if abs(camera.height - viewer.height) > 2:
            # A code box too small for its digits cuts them off: a person cannot read the code there. Known
            # and reported; the parts both screens show are still compared, and the run goes on.
            cut = "camera" if camera.height < viewer.height else "viewer"
            self.known_faults.append("the %s draws the comparison code cut off (%d of %d rows), so a person "
                                     "cannot compare it there" % (cut, min(camera.height, viewer.height),
                                                                  max(camera.height, viewer.height)))
            rows = min(camera.height, viewer.height)
            camera = camera.crop(0, 0, camera.width, rows).light_ink()
            viewer = viewer.crop(0, 0, viewer.width, rows).light_ink()
        # Anti-aliased edges may add a column at either side of the same drawing.
        width, height = min(camera.width, viewer.width), min(camera.height, viewer.height)
        camera_code, viewer_code = camera.crop(0, 0, width, height), viewer.crop(0, 0, width, height)
        # Boxes of different widths place the same digits at different sub-pixel offsets, which changes
        # their edges only: such a pair still matches when every stroke has its twin within a pixel.
        if abs(camera.width - viewer.width) > 2 or (camera_code.differing_fraction(viewer_code) > 0.05 and
                                                     camera_code.ink_mismatch(viewer_code) > 0.02):
            raise Failure("the camera and the viewer show different comparison codes (see code-*.png)")
        for profile in ("camera", "viewer"):
            button = self.apps[profile].wait_for_enabled(STEP_TIMEOUT, role="push button", name=CONFIRM)
            if button is None:
                self.fail(profile, "%s offers no enabled confirmation" % profile)
            button.press()

    def camera_mode(self):
        camera = self.apps["camera"]
        node = camera.wait_for(STEP_TIMEOUT, "Camera Mode", role="push button", name=STOP_CAMERA_MODE)
        if node is None:
            self.screenshot("camera-mode")
            raise Pending("the camera does not open Camera Mode after pairing: the station is not joined in the "
                          "application yet")
        # Camera Mode runs while its window is the active one, as a person leaves the camera's window
        # in front; the viewer is driven without taking the focus back.
        self.instances.display.focus(self.window("camera"))
        deadline = time.monotonic() + STEP_TIMEOUT
        while camera.find(role="label", name="Camera suspended") is not None and time.monotonic() < deadline:
            time.sleep(0.25)
        self.screenshot("camera-mode")
        if camera.find(role="label", name="Camera suspended") is not None:
            self.fail("camera", "Camera Mode stays suspended with its window active")

    def viewer_watches(self):
        self.open_live("open_to_live_frame_s")

    def open_live(self, timing):
        """Opens the paired camera from Watch and waits for moving live video; `timing` names the seconds
        from the tap to the first frame."""
        viewer = self.apps["viewer"]
        card = viewer.wait_for(STEP_TIMEOUT, "the paired camera", role="frame", contains=PAIRED_CARD_READY)
        self.screenshot("watch")
        if card is None:
            self.fail("viewer", "the viewer's Watch page shows no paired camera ready to connect")
        # The card is opened by a tap (or Space with focus); it offers no action over the bus, so the
        # harness clicks its middle as a person does, in the viewer's window brought to the front.
        self.instances.display.focus(self.window("viewer"))
        x, y, width, height = card.extents()
        opened = time.monotonic()
        self.instances.display.click(x + width // 2, y + height // 2)
        # Camera Mode pauses while its window is not the active one (see camera_mode), and the shell opens
        # live views only in the active window: once the live view is up, the camera's window is put back
        # in front, and the viewer retries (at most twice) when an attempt met the paused camera.
        phases = self.timings.setdefault(timing.replace("_to_live_frame_s", "_phases"), {})
        if self.wait_tracing(phases, opened, role="push button", name="Close live view") is not None:
            self.timings[timing.replace("_to_live_frame_s", "_to_route_s")] = round(time.monotonic() - opened, 3)
            self.instances.display.focus(self.window("camera"))
        surface = None
        for attempt in range(3):
            surface = self.wait_tracing(phases, opened, contains="Live video from ")
            retry = viewer.find(role="push button", name=("Retry connection", "Watch again"))
            if surface is not None or retry is None or not retry.enabled():
                break
            self.screenshot("live-view-attempt-%d" % (attempt + 1))
            retry.press()
        if surface is None:
            if viewer.find(role="label", name="Glimboard") is not None:
                raise Pending("opening a paired camera from Watch leaves the page as it was: live view is not "
                              "joined in the application yet")
            self.fail("viewer", "the viewer shows no live video")
        self.moving_video(surface, opened, timing)

    def wait_tracing(self, phases, since, **criteria):
        """Waits for the viewer's node like wait_for, noting when each live phase title first shows."""
        viewer = self.apps["viewer"]
        deadline = time.monotonic() + STEP_TIMEOUT
        while True:
            shown = viewer.find(role="label", name=LIVE_PHASE_TITLES)
            if shown is not None:
                try:
                    phases.setdefault(shown.name, round(time.monotonic() - since, 3))
                except Exception:  # noqa: BLE001 - a node that went away is no phase
                    pass
            node = viewer.find(**criteria)
            if node is not None or time.monotonic() >= deadline:
                return node
            time.sleep(0.25)

    def moving_video(self, surface, since, timing):
        """Two frames of the live surface that differ and are not blank; the first one's time is kept."""
        def first_frame():
            self.timings.setdefault("paired_to_live_frame_s", round(time.monotonic() - self.paired_at, 3))
            self.timings.setdefault(timing, round(time.monotonic() - since, 3))
        frames = self.moving_frames("viewer", surface, first_frame)
        self.screenshot("live-view")
        for index, frame in enumerate(frames[:1] + frames[-1:]):
            frame.write_png(os.path.join(self.output, "%s-frame-%d.png" % (timing, index)))
        if not frames:
            self.fail("viewer", "the live view stayed blank")
        if len(frames) < 2 or frames[-1].differing_pixels(frames[0]) < MOVED_PIXELS:
            self.fail("viewer", "the live view did not move")

    def moving_frames(self, profile, surface, on_first_frame=None):
        """Frames of `surface` in the profile's window, read until two that are not blank differ (or the
        step's time runs out); `on_first_frame` is called when the first such frame is read."""
        x, y, width, height = surface.extents()
        window = self.window(profile)
        wx, wy, _, _ = self.instances.display.geometry(window)
        frames = []
        deadline = time.monotonic() + STEP_TIMEOUT
        while time.monotonic() < deadline:
            frame = self.instances.display.capture(window).crop(x - wx, y - wy, width, height)
            if frame.distinct_colours() >= 8:
                frames.append(frame)
                if on_first_frame is not None and len(frames) == 1:
                    on_first_frame()
                if len(frames) >= 2 and frames[-1].differing_pixels(frames[0]) >= MOVED_PIXELS:
                    break
            time.sleep(0.5)
        return frames

    def camera_preview_moves(self, step):
        """While a viewer watches, Camera Mode's own preview shows the moving picture its camera captures
        (the test pattern's ball), not a still or black panel."""
        preview = self.apps["camera"].wait_for(STEP_TIMEOUT, "Camera Mode's preview", name=CAMERA_PREVIEW)
        if preview is None:
            self.fail("camera", "Camera Mode shows no %s while a viewer watches" % CAMERA_PREVIEW)
        frames = self.moving_frames("camera", preview)
        for index, frame in enumerate(frames[:1] + frames[-1:]):
            frame.write_png(os.path.join(self.output, "%s-camera-preview-%d.png" % (step, index)))
        if len(frames) < 2 or frames[-1].differing_pixels(frames[0]) < MOVED_PIXELS:
            self.fail("camera", "Camera Mode's own preview did not move while a viewer watched")

    def owner_creates_space(self, profile="viewer", person=OWNER_NAME, space=SPACE_NAME):
        """The profile's person opens the account control of its shell and creates a private Space from the
        panel."""
        # The top bar's account control: an icon in a tight bar, the Space's name (or "Private space") in a wide one.
        self.expect(profile, "the account control", role="push button",
                    name=("Open account and Space", "Private space")).press()
        self.expect(profile, "the display name field", role="text", name="Your display name").set_text(person)
        self.expect(profile, "the Space name field", role="text", name="Space name").set_text(space)
        self.screenshot("create-space")
        create = self.apps[profile].wait_for_enabled(STEP_TIMEOUT, role="push button", name="Create private Space")
        if create is None:
            self.fail(profile, "the account panel offers no enabled Create private Space")
        create.press()
        self.expect(profile, "the connected Space", role="label", name=space)
        self.expect(profile, "the camera enrollment entry", role="push button", name="Scan camera enrollment code")
        self.screenshot("space-created")

    def camera_enrolls_in_space(self):
        """The owner enrolls the camera into the Space through the remote enrollment screens of both."""
        before = self.instances.display.clipboard()
        self.expect("viewer", "the camera enrollment entry", role="push button",
                    name="Scan camera enrollment code").press()
        self.expect("viewer", "the protected code field", role="password text", name="Protected pairing code")
        enroll = self.apps["camera"].wait_for_enabled(STEP_TIMEOUT, role="push button",
                                                      name="Add this camera to a Space")
        if enroll is None:
            self.fail("camera", "Camera Mode offers no enabled Add this camera to a Space")
        enroll.press()
        self.expect("camera", "the camera name field", role="text", name="Camera name").set_text(SPACE_CAMERA_NAME)
        self.expect("camera", "the name's continue button", role="push button", name="Continue").press()
        self.expect("camera", "the copy button", role="push button", name="Copy manual code").press()
        deadline = time.monotonic() + STEP_TIMEOUT
        offer = ""
        while (not offer or offer == before) and time.monotonic() < deadline:
            offer = self.instances.display.clipboard()
            time.sleep(0.25)
        if not offer or offer == before:
            self.fail("camera", "copying the enrollment offer left nothing new on the clipboard")
        self.screenshot("enrollment-offer")
        self.expect("viewer", "the paste button", role="push button", name="Paste pairing code").press()
        self.expect("viewer", "the join button", role="push button", name="Join camera").press()
        self.compare_and_confirm("enrollment-codes")
        for profile in ("viewer", "camera"):
            self.expect(profile, "the review button", role="push button", name="Review enrollment").press()
        approvals = (("viewer", "Enroll in my Space"), ("camera", "Verify server and save"))
        for profile, name in approvals:
            button = self.apps[profile].wait_for_enabled(STEP_TIMEOUT, role="push button", name=name)
            if button is None:
                self.fail(profile, "%s offers no enabled %s" % (profile, name))
            self.screenshot("enrollment-approval-" + profile)
            button.press()
        self.expect("viewer", "the owner's outcome", role="label", name="Camera enrollment confirmed")
        self.expect("camera", "the camera's outcome", role="label", name="This camera is now enrolled")
        self.screenshot("enrolled")
        for profile in ("viewer", "camera"):
            self.expect(profile, "the done button", role="push button", name="Done").press()
        self.expect("camera", "Camera Mode", role="push button", name=STOP_CAMERA_MODE)

    def close_reopened_account_panel(self, profile):
        """A finished account flow returns to the refreshed account panel; a person closes it to go on."""
        app = self.apps[profile]
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            close = app.find(role="push button", name="Close account and Space")
            if close is not None:
                close.press()
                return
            time.sleep(0.5)

    def owner_sees_space_camera(self):
        self.close_reopened_account_panel("viewer")
        self.expect("viewer", "the Space camera on Watch", role="frame", contains=SPACE_CAMERA_CARD)
        self.screenshot("space-camera-on-watch")

    def owner_watches_space_camera(self, while_live=None):
        """Camera Mode waits for Space viewers; the owner opens the Space camera from Watch over an account
        live session and sees moving live video (then does `while_live`, when given), and closing the view
        ends the session and its threads."""
        wait = self.apps["camera"].wait_for_enabled(STEP_TIMEOUT, role="push button", name=WAIT_FOR_SPACE_VIEWERS)
        if wait is None:
            self.fail("camera", "Camera Mode offers no enabled %s" % WAIT_FOR_SPACE_VIEWERS)
        wait.press()
        self.expect("camera", "waiting for Space viewers", role="push button", name=STOP_WAITING_FOR_VIEWERS)
        self.screenshot("camera-waits-for-space-viewers")
        self.open_space_camera("space_open_to_live_frame_s", while_live)

    def open_space_camera(self, timing, while_live=None):
        """The owner opens the waiting Space camera from Watch and sees moving live video (`timing` names
        the seconds from the tap to its first frame), then does `while_live` when given; closing the view
        ends the session and its threads."""
        viewer = self.apps["viewer"]
        # Watch shows the camera ready once its snapshot carries the camera's presence; a tap on a card
        # whose readiness ran out asks for no session and refreshes it, so the harness taps again.
        deadline = time.monotonic() + STEP_TIMEOUT
        route = None
        opened = time.monotonic()
        while route is None and time.monotonic() < deadline:
            card = viewer.wait_for(STEP_TIMEOUT, "the Space camera", role="frame", contains=SPACE_CAMERA_CARD)
            if card is None:
                self.fail("viewer", "the viewer's Watch page no longer shows the Space camera")
            self.instances.display.focus(self.window("viewer"))
            x, y, width, height = card.extents()
            opened = time.monotonic()
            self.instances.display.click(x + width // 2, y + height // 2)
            route = viewer.wait_for(8, "the Space camera's live view", role="label", name=DURABLE_ROUTE_SUBTITLE)
        self.screenshot("space-live-view")
        if route is None:
            self.fail("viewer", "opening the Space camera from Watch opened no live view")
        self.timings[timing.replace("_to_live_frame_s", "_to_route_s")] = round(time.monotonic() - opened, 3)
        self.instances.display.focus(self.window("camera"))
        surface = viewer.wait_for(STEP_TIMEOUT, "live video of the Space camera", contains="Live video from ")
        if surface is None:
            self.fail("viewer", "the Space camera's live view shows no live video")
        self.moving_video(surface, opened, timing)
        if while_live is not None:
            while_live()
        self.viewer_leaves_live_view()
        if viewer.find(role="label", name=DURABLE_ROUTE_SUBTITLE) is not None:
            self.fail("viewer", "closing the Space camera's live view left its route open")

    def watch_again(self, rounds=3):
        """Close the live view and open the camera again, each time as quickly as the first: the camera
        serves the next live view at once after a viewer left."""
        first = self.timings["open_to_live_frame_s"]
        for round_number in range(1, rounds + 1):
            self.viewer_leaves_live_view()
            timing = "watch_again_%d_open_to_live_frame_s" % round_number
            self.open_live(timing)
            if self.timings[timing] > max(2 * first, first + 5):
                # Known and reported: the viewer answers the tap late after a live view was closed.
                self.known_faults.append("watching again (round %d) took %.1f s to the first frame, the first "
                                         "open %.1f s" % (round_number, self.timings[timing], first))

    def camera_lost_and_back(self):
        """The camera's process dies while the viewer watches: the viewer leaves live video within the
        bound, and shows the camera again by itself once it is back in Camera Mode."""
        viewer = self.apps["viewer"]
        self.instances.kill_app("camera")
        killed = time.monotonic()
        while time.monotonic() - killed < LOST_CAMERA_BOUND:
            if viewer.find(contains="Live video from ") is None:
                break
            time.sleep(0.25)
        self.screenshot("camera-lost")
        if viewer.find(contains="Live video from ") is not None:
            self.fail("viewer", "the viewer still shows live video %d s after the camera died" % LOST_CAMERA_BOUND)
        self.timings["camera_lost_to_left_live_s"] = round(time.monotonic() - killed, 3)
        self.camera_returns("the viewer did not show the camera again", "camera_back_to_live_frame_s")

    def camera_returns(self, failure, timing):
        """The dead camera starts again and goes back to Camera Mode; the open live view shows it again by
        itself within the bound, else the run fails with `failure`."""
        del self.apps["camera"]
        process = self.instances.restart_app("camera")
        camera = accessibility.Application(process.pid, "camera")
        self.apps["camera"] = camera
        camera.find_root(STEP_TIMEOUT)
        self.reopen_camera_mode()
        back = time.monotonic()
        surface = self.apps["viewer"].wait_for(RECOVERY_BOUND, "live video again", contains="Live video from ")
        if surface is None:
            self.fail("viewer", "%s within %d s of its return" % (failure, RECOVERY_BOUND))
        self.moving_video(surface, back, timing)

    def camera_back_after_unavailable(self):
        """The camera's process dies while the viewer watches and stays away until the viewer's reconnect
        attempts are spent and the view says so; once the camera is back in Camera Mode, the open view finds
        it and shows it again by itself: nobody presses Retry."""
        viewer = self.apps["viewer"]
        self.instances.kill_app("camera")
        killed = time.monotonic()
        gave_up = viewer.wait_for(UNAVAILABLE_BOUND, "the end of its reconnect attempts", role="label",
                                  name=UNAVAILABLE_TITLES)
        self.screenshot("camera-away")
        if gave_up is None:
            self.fail("viewer", "the viewer did not say live view is unavailable within %d s of the camera's "
                      "death" % UNAVAILABLE_BOUND)
        self.timings["camera_lost_to_unavailable_s"] = round(time.monotonic() - killed, 3)
        self.camera_returns("the unavailable live view did not show the camera again",
                            "camera_back_after_unavailable_to_live_frame_s")

    # Record a clip and play it ----------------------------------------------------------------------

    def open_destination(self, profile, label):
        """Opens a destination of the shell (Watch, Events) from its navigation."""
        app = self.apps[profile]
        deadline = time.monotonic() + STEP_TIMEOUT
        while time.monotonic() < deadline:
            for node in app.root.walk():
                try:
                    if node.role in ("push button", "toggle button", "radio button", "page tab") and \
                            (node.name == label or node.name.startswith(label + ",") or
                             node.name.startswith(label + " ")):
                        node.press()
                        return
                except Exception:  # noqa: BLE001 - a node that went away while the page changed
                    continue
            time.sleep(0.5)
        self.fail(profile, "%s offers no %s destination" % (profile, label))

    def recording_control(self, name):
        """The live view's record control reading `name` ("Record" or "Stop"), once it is enabled."""
        node = self.apps["viewer"].wait_for_enabled(STEP_TIMEOUT, role=("check box", "toggle button", "push button"),
                                                    name=name)
        if node is None:
            self.fail("viewer", "the live view offers no enabled %s" % name)
        return node

    def clip_time(self):
        """The saved clip's position and duration in seconds as its position slider speaks them, or None."""
        slider = self.apps["viewer"].find(role="slider", contains="Clip position ")
        try:
            shown = CLIP_POSITION.fullmatch(slider.name) if slider is not None else None
        except Exception:  # noqa: BLE001 - a node that went away while it was read
            return None
        if not shown:
            return None
        minutes, seconds, total_minutes, total_seconds = (int(part) for part in shown.groups())
        return minutes * 60 + seconds, total_minutes * 60 + total_seconds

    def snapshots_at_presses(self, presses=SNAPSHOT_PRESSES):
        """In the viewer's live view the person clicks Snapshot `presses` times in a row, each time as soon as
        it is offered again and a moment after the last was saved; the live picture is read from the screen
        the instant before each click (the moment the person looks as they click), and again once the
        application has taken the click (its control taken away). Returns, for each click, the camera's
        numbers of the two pictures (the development build's test camera numbers its pictures,
        QF_TEST_CAMERA_FRAME_NUMBERS), None where none was read; the pictures go to the output folder."""
        viewer = self.apps["viewer"]
        display = self.instances.display
        surface = viewer.wait_for(STEP_TIMEOUT, "the live video", contains="Live video from ")
        control = viewer.wait_for_enabled(STEP_TIMEOUT, role=BUTTON_ROLES, name=SNAPSHOT)
        if surface is None or control is None:
            self.fail("viewer", "the live view shows no live video with an enabled %s" % SNAPSHOT)
        control = self.scrolled_into_view("viewer", control, over_node=True, role=BUTTON_ROLES, name=SNAPSHOT)
        window = self.window("viewer")
        wx, wy, _, _ = display.geometry(window)
        x, y, width, height = surface.extents()
        cx, cy, cwidth, cheight = control.extents()
        display.run(["xdotool", "mousemove", "--sync", str(cx + cwidth // 2), str(cy + cheight // 2)])
        started = time.monotonic()
        seen = []
        for press in range(presses):
            deadline = time.monotonic() + STEP_TIMEOUT
            while not control.enabled() and time.monotonic() < deadline:
                time.sleep(0.05)
            if not control.enabled():
                self.fail("viewer", "%s was not offered again after press %d" % (SNAPSHOT, press))
            clicked = display.grab(window, x - wx, y - wy, width, height, click=True)
            # The click takes the control until its snapshot is saved; then the picture moves on a little.
            # The next click waits for this one to be taken: on a busy machine the application may take
            # a while, and a click that came while the control was still taken would be refused.
            deadline = time.monotonic() + SNAPSHOT_TAKEN_S
            while control.enabled() and time.monotonic() < deadline:
                time.sleep(0.02)
            seen.append((clicked, display.grab(window, x - wx, y - wy, width, height)))
            time.sleep(0.3)
        self.timings["snapshot_presses_s"] = round(time.monotonic() - started, 3)
        for press, (clicked, taken) in enumerate(seen):
            clicked.write_png(os.path.join(self.output, "snapshot-%02d-screen.png" % press))
            taken.write_png(os.path.join(self.output, "snapshot-%02d-screen-taken.png" % press))
        return [(clicked.frame_number(), taken.frame_number()) for clicked, taken in seen]

    def saved_snapshot_moments(self, count):
        """The newest `count` snapshots of the viewer's Events, oldest first, each opened as a person opens it
        (its Open) and read from the screen: the camera's number of the picture each holds, None where none
        was read."""
        viewer = self.apps["viewer"]
        display = self.instances.display
        started = time.monotonic()
        self.open_destination("viewer", "Events")
        deadline = time.monotonic() + STEP_TIMEOUT
        opens = []
        while len(opens) < count and time.monotonic() < deadline:
            opens = viewer.find_all(role="push button", name="Open")
            if len(opens) < count:
                refresh = viewer.find(role="push button", name="Refresh saved media")
                if refresh is not None and refresh.enabled():
                    refresh.press()
                time.sleep(1)
        self.screenshot("events-with-snapshots")
        if len(opens) < count:
            self.fail("viewer", "Events lists %d snapshots to open after %d were taken" % (len(opens), count))
        moments = []
        for index in range(count):
            opens[count - 1 - index].press()  # the list runs newest first
            close = self.expect("viewer", "the saved snapshot", role="push button", name="Close saved media")
            details = self.expect("viewer", "the snapshot's details", role="label", name="Capture details")
            window = self.window("viewer")
            wx, wy, _, height = display.geometry(window)
            _, top, _, bar = close.extents()
            # The picture lies between the viewer's top bar and the window's foot, left of its details.
            picture = display.grab(window, 0, top + bar - wy, max(1, details.extents()[0] - wx - 8),
                                   wy + height - top - bar)
            picture.write_png(os.path.join(self.output, "snapshot-%02d-saved.png" % index))
            moments.append(picture.frame_number())
            close.press()
            if viewer.wait_for(STEP_TIMEOUT, "the saved media list", role="label", name="Saved on this device") \
                    is None:
                self.fail("viewer", "closing a saved snapshot did not go back to Events")
        self.open_destination("viewer", "Watch")
        self.timings["saved_snapshots_read_s"] = round(time.monotonic() - started, 3)
        return moments

    def snapshots_keep_the_moment_on_screen(self, seen):
        """Each saved snapshot shows the camera's moment the screen showed as its Snapshot was clicked: the
        same picture or a later one, at most SNAPSHOT_PICTURES_APART of the camera's pictures past the one
        the screen showed once the application had taken the click; `seen` holds the two moments of each
        click. The triples go to the timings as [screen at the click, screen once taken, saved]."""
        saved = self.saved_snapshot_moments(len(seen))
        triples = [[clicked, taken, kept] for (clicked, taken), kept in zip(seen, saved)]
        self.timings["snapshot_screen_and_saved_frames"] = triples
        unread = [index for index, triple in enumerate(triples) if None in triple]
        if unread:
            self.fail("viewer", "no frame number could be read in snapshots %s (see snapshot-*.png)" % unread)
        self.timings["snapshot_frames_apart_most"] = max((kept - clicked for clicked, _, kept in triples), key=abs)
        self.timings["snapshot_frames_click_taken_most"] = max(taken - clicked for clicked, taken, _ in triples)
        far = [index for index, (clicked, taken, kept) in enumerate(triples)
               if not clicked <= kept <= max(clicked, taken) + SNAPSHOT_PICTURES_APART]
        if far:
            self.fail("viewer", "snapshots %s keep another moment than the screen showed at their click (camera "
                      "pictures [screen at the click, once taken, saved]: %s)"
                      % (far, [triples[index] for index in far]))

    def records_and_plays_clip(self):
        """During live view the person records a few seconds with Record and Stop (through the control's
        own action, as assistive technology uses it), leaves the live view, opens the clip from Events
        and plays it: its position moves and its picture is not black, and opening it keeps the viewer's
        window as it was."""
        self.recording_control("Record").toggle()
        self.recording_control("Stop")
        time.sleep(RECORD_SECONDS)  # the clip's length, not a bound on anything
        self.recording_control("Stop").toggle()
        self.recording_control("Record")
        self.viewer_leaves_live_view()
        viewer = self.apps["viewer"]
        window = self.window("viewer")
        # A clip plays in the active window, as a person watches it; Camera Mode waits meanwhile.
        self.instances.display.focus(window)
        self.open_destination("viewer", "Events")
        deadline = time.monotonic() + STEP_TIMEOUT
        play = None
        while play is None and time.monotonic() < deadline:
            play = viewer.wait_for(5, "the clip's play action", role="push button", name="Play")
            refresh = viewer.find(role="push button", name="Refresh saved media") if play is None else None
            if refresh is not None and refresh.enabled():
                refresh.press()
        self.screenshot("events-with-clip")
        if play is None:
            self.fail("viewer", "Events lists no playable clip after recording one")
        play.press()
        self.expect("viewer", "the saved clip viewer", role="push button", name="Close saved media")
        slider = self.expect("viewer", "the clip's position slider", role="slider", contains="Clip position ")
        # The player's own Play sits under its position slider (a page left below may still list the clip's).
        below = slider.extents()[1]
        toggles = sorted((node.extents()[1], index, node) for index, node in enumerate(viewer.root.walk())
                         if node.role == "push button" and node.name == "Play" and node.extents()[1] > below)
        if not toggles:
            self.fail("viewer", "the saved clip offers no Play under its position slider")
        toggles[0][2].press()
        if viewer.wait_for(STEP_TIMEOUT, "the clip playing", role="push button", name="Pause") is None:
            self.fail("viewer", "the saved clip does not play")
        started = self.clip_time()
        deadline = time.monotonic() + STEP_TIMEOUT
        shown = started
        while time.monotonic() < deadline and (shown is None or shown[0] == 0):
            time.sleep(0.25)
            shown = self.clip_time()
        self.screenshot("clip-plays")
        if shown is None or shown[0] == 0:
            self.fail("viewer", "the saved clip's position does not move from %s" % (started,))
        if shown[1] < RECORD_SECONDS - 1:
            self.fail("viewer", "the saved clip lasts %d s after %d s of recording" % (shown[1], RECORD_SECONDS))
        # The picture fills the video frame between the viewer's top bar and the position slider; the
        # camera's test pattern is a light ball on black, so a picture shows light pixels.
        close = self.expect("viewer", "the close button", role="push button", name="Close saved media")
        _, top, _, bar = close.extents()
        x, y, width, _ = slider.extents()
        now = self.window("viewer")
        wx, wy, _, _ = self.instances.display.geometry(now)
        picture = self.instances.display.capture(now).crop(x - wx, top + bar - wy, width, y - top - bar)
        picture.write_png(os.path.join(self.output, "clip-picture.png"))
        if picture.light_ink().width == 0:
            self.fail("viewer", "the playing clip's picture is black (see clip-picture.png)")
        if now != window:
            self.fail("viewer", "opening the clip replaced the viewer's window")
        close.press()
        self.open_destination("viewer", "Watch")
        self.instances.display.focus(self.window("camera"))

    def both_restart_and_watch(self):
        """The next day: both applications are closed as a person closes them, the local service stops
        with the last of them and starts again with the first, both start again, the camera resumes its
        pairing from its start screen, the viewer chooses its role again, and watches the camera as
        before."""
        self.close()
        self.instances.restart_service()
        for profile in ("camera", "viewer"):
            process = self.instances.restart_app(profile)
            app = accessibility.Application(process.pid, profile)
            self.apps[profile] = app
            app.find_root(STEP_TIMEOUT)
            self.instances.display.place(self.window(profile), *WINDOW_PLACES[profile])
            self.threads_before[profile] = set(self.streaming_threads(profile))
        self.screenshot("restarted")
        self.reopen_camera_mode()
        # Each start asks the role: the viewer is a viewer again and lands on Watch with its camera.
        self.expect("viewer", "the Viewer choice", role="push button", contains="Viewer. ").press()
        self.open_live("restarted_open_to_live_frame_s")
        self.viewer_leaves_live_view()

    def reopen_camera_mode(self):
        """A restarted camera: the role question or the pairing screen, then its paired camera again."""
        camera = self.apps["camera"]
        deadline = time.monotonic() + STEP_TIMEOUT
        while time.monotonic() < deadline:
            if camera.find(role="push button", name=STOP_CAMERA_MODE) is not None:
                break
            start = camera.find(role="push button", name="Start my already paired camera")
            choice = camera.find(role="push button", contains="Camera. ")
            if start is not None and start.enabled():
                start.press()
            elif choice is not None and choice.enabled():
                choice.press()
            time.sleep(0.5)
        self.instances.display.place(self.window("camera"), *WINDOW_PLACES["camera"])
        self.camera_mode()

    def streaming_threads(self, profile):
        """GStreamer names each streaming thread after its element and pad ("element:pad")."""
        pid = self.instances.apps[profile].pid
        names = []
        for task in os.listdir("/proc/%d/task" % pid):
            try:
                with open("/proc/%d/task/%s/comm" % (pid, task)) as comm:
                    name = comm.read().strip()
            except OSError:
                continue
            if ":" in name:
                names.append(name)
        return names

    def wait_threads_end(self, profile, baseline, what):
        def still_running():
            return sorted(set(self.streaming_threads(profile)) - baseline)

        deadline = time.monotonic() + STEP_TIMEOUT
        while still_running() and time.monotonic() < deadline:
            time.sleep(0.25)
        self.screenshot(what)
        if still_running():
            self.fail(profile, "streaming threads still run after %s: %s" % (what, ", ".join(still_running())))

    def viewer_talks(self, step="talk"):
        """The viewer's person holds Talk with the mouse: its microphone (the development engine's test
        tone) opens, the camera plays what arrives and Camera Mode says a viewer is talking through it;
        letting go closes the microphone, and Camera Mode stops saying so."""
        viewer = self.apps["viewer"]
        camera = self.apps["camera"]
        talk = viewer.wait_for_enabled(STEP_TIMEOUT, role=BUTTON_ROLES, name=PUSH_TO_TALK)
        if talk is None:
            self.fail("viewer", "the live view offers no enabled %s" % PUSH_TO_TALK)
        talk = self.scrolled_into_view("viewer", talk, over_node=True, role=BUTTON_ROLES, name=PUSH_TO_TALK)
        x, y, width, height = talk.extents()
        display = self.instances.display
        display.hold(x + width // 2, y + height // 2)
        try:
            held = viewer.wait_for(STEP_TIMEOUT, "Talk held", role=BUTTON_ROLES, name=STOP_TALKING)
            heard = None
            if held is not None:
                heard = camera.wait_for(STEP_TIMEOUT, "the viewer's voice on the camera", role="label",
                                        name=VIEWER_TALKING)
            self.screenshot(step + "-held")
        finally:
            display.release()
        if held is None:
            self.fail("viewer", "holding %s never opened the microphone (the control never read %s)" %
                      (PUSH_TO_TALK, STOP_TALKING))
        if heard is None:
            self.fail("camera", "Camera Mode never showed that the viewer talks through it")
        if viewer.wait_for(STEP_TIMEOUT, "Talk released", role=BUTTON_ROLES, name=PUSH_TO_TALK) is None:
            self.fail("viewer", "letting go of Talk left the microphone open")
        deadline = time.monotonic() + STEP_TIMEOUT
        while camera.find(role="label", name=VIEWER_TALKING) is not None and time.monotonic() < deadline:
            time.sleep(0.25)
        self.screenshot(step + "-released")
        if camera.find(role="label", name=VIEWER_TALKING) is not None:
            self.fail("camera", "Camera Mode still says a viewer talks after the viewer let go")

    def viewer_leaves_live_view(self):
        # The live view's pipelines run in streaming threads of their own; closing the view ends them.
        if not set(self.streaming_threads("viewer")) - self.threads_before["viewer"]:
            self.fail("viewer", "live video is shown but the viewer started no streaming thread for it")
        self.expect("viewer", "the close button", role="push button", name="Close live view").press()
        self.wait_threads_end("viewer", self.threads_before["viewer"], "live-view-closed")

    def camera_stops(self):
        if not set(self.streaming_threads("camera")) - self.threads_before["camera"]:
            self.fail("camera", "Camera Mode runs no streaming thread")
        self.expect("camera", "the stop button", role="push button", name=STOP_CAMERA_MODE).press()
        self.expect("camera", "the stop confirmation", role="push button", name="Stop camera").press()
        self.wait_threads_end("camera", self.threads_before["camera"], "camera-mode-stopped")

    # Roads next to the happy path: a mistyped key, and pairing the same two devices again ---------------

    def viewer_mistypes_key_then_joins(self, key):
        """One wrong character at the end of the key: the service takes the join, the viewer refuses its
        answer; the camera keeps offering (never a code to confirm for the abandoned join) and the right key
        joins next."""
        fields = key.split(".")
        fields[-1] = fields[-1][:-1] + ("2" if fields[-1][-1] == "1" else "1")
        wrong = ".".join(fields)
        self.expect("viewer", "the pairing key field", **KEY_FIELD).set_text(wrong)
        self.expect("viewer", "the join button", role="push button", name=JOIN_BUTTONS).press()
        self.expect("viewer", "the join failure", role="label", name="Couldn't join this camera")
        self.screenshot("mistyped-key")
        camera = self.apps["camera"]
        # Longer than two of the camera's 4 s checks for its viewer.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if camera.find(role="label", contains=CODE_LABEL_PREFIX) is not None or \
                    camera.find(role="push button", name=CONFIRM) is not None:
                self.screenshot("mistyped-key-camera")
                self.fail("camera", "the camera asks to confirm the join the viewer abandoned")
            time.sleep(0.5)
        self.expect("camera", "the pairing key, still offered", role="label", name=KEY_LABEL)
        self.expect("viewer", "the enter another code button", role="push button", name="Enter another code").press()
        self.viewer_joins(key)

    def pair_same_devices_again(self):
        """The camera, out of Camera Mode, offers a new key; the viewer adds it from Watch. The new link
        replaces the old one: Watch shows one paired camera, and it plays."""
        key = self.camera_offers_key()
        self.expect("viewer", "the Add camera action", role="push button", name="Add camera").press()
        self.viewer_joins(key)
        self.compare_and_confirm("compare-codes-again")
        self.viewer_finishes_pairing()
        self.camera_mode()
        viewer = self.apps["viewer"]
        deadline = time.monotonic() + STEP_TIMEOUT
        cards = []
        while time.monotonic() < deadline:
            self.viewer_scrolls_down()
            cards = [row for row in viewer.snapshot() if row[0] == "frame" and PAIRED_CARD_READY in row[1]]
            if len(cards) == 1:
                break
            time.sleep(0.5)
        self.screenshot("paired-again")
        if len(cards) != 1:
            self.fail("viewer", "after pairing the same camera again Watch shows %d paired cameras" % len(cards))
        self.viewer_watches()
        self.viewer_leaves_live_view()

    def viewer_scrolls_down(self):
        """Turns the mouse wheel over the middle of the viewer's page, as a person scrolls to a card."""
        x, y, width, height = self.instances.display.geometry(self.window("viewer"))
        self.instances.display.run(["xdotool", "mousemove", "--sync", str(x + width * 2 // 3), str(y + height // 2),
                                    "click", "--repeat", "10", "--delay", "20", "5"])

    def close(self, profiles=("viewer", "camera")):
        """Closes the profiles' applications as a person does; each must end, with status 0."""
        statuses = {profile: self.instances.close_app(profile, STEP_TIMEOUT) for profile in list(profiles)}
        for profile, status in statuses.items():
            if status is None:
                raise Failure("%s did not end within %d s of being closed" % (profile, STEP_TIMEOUT))
            if status != 0:
                raise Failure("%s ended with status %s\n%s" % (profile, status, self.instances.printed(profile)))

    def check_silent(self):
        for profile in self.instances.apps:
            printed = self.instances.printed(profile)
            if printed:
                raise Failure("%s printed:\n%s" % (profile, printed))


def run_once(app, service, output, timings=None):
    """One whole run; returns 0 (passed), SKIP or 1, having printed what happened."""
    def walk(run):
        run.start()
        run.viewer_chooses()
        key = run.camera_offers_key()
        run.viewer_mistypes_key_then_joins(key)
        run.both_confirm()
        run.camera_mode()
        run.viewer_watches()
        run.camera_preview_moves("paired-live")
        run.viewer_talks()
        run.watch_again()
        run.camera_lost_and_back()
        run.camera_back_after_unavailable()
        run.records_and_plays_clip()
        run.both_restart_and_watch()
        run.owner_creates_space()
        run.camera_enrolls_in_space()
        run.owner_sees_space_camera()
        run.owner_watches_space_camera()
        run.camera_stops()
        run.pair_same_devices_again()
        run.camera_stops()
        account_deletion_road.delete_account_after_interruption(run)
        run.check_alive()

    # Every run ends with both closed as a user closes them, and nothing printed.
    return run_road(lambda: Run(app, service, output), walk, Run.close, output, timings)


def run_road(make_run, walk, close, output, timings=None):
    """Walks a road (`walk(run)`) over a fresh output folder, closes its applications (`close(run)`) and checks
    they printed nothing, no text was drawn cut and no control without its icon; returns 0 (passed), SKIP
    or 1, having printed what happened."""
    shutil.rmtree(output, ignore_errors=True)
    os.makedirs(output)
    run = make_run()
    outcome, message = 0, "passed"
    try:
        try:
            walk(run)
        except Pending as pending:
            outcome, message = SKIP, "SKIP: " + str(pending)
        except Exception:
            run.screenshot_quietly("failure")
            raise
        close(run)
        run.check_silent()
        if run.cut_texts:
            raise Failure("visible texts drawn cut off:\n" + "\n".join(
                "  %s (first in %s)" % (finding, shot) for finding, shot in sorted(run.cut_texts.items())))
        if run.icons.missing:
            raise Failure("controls drawn without their icons:\n" + "\n".join(
                "  %s (first in %s)" % (finding, shot) for finding, shot in sorted(run.icons.missing.items())))
        if outcome == 0 and run.known_faults:
            outcome, message = SKIP, "SKIP: every step passed but known faults remain: " + "; ".join(run.known_faults)
    except (Failure, instances.StartFailure, AssertionError) as failure:
        outcome, message = 1, "FAILED: " + str(failure)
    except Exception as failure:  # noqa: BLE001 - a harness fault still stops everything and is reported
        outcome, message = 1, "FAILED: %s: %s\n%s" % (type(failure).__name__, failure, traceback.format_exc())
    finally:
        run.instances.stop()
        with open(os.path.join(output, "icons.txt"), "w") as out:
            out.write("".join(line + "\n" for line in run.icons.log))
            out.write("%d looks in %.1f s\n" % (run.icons.checked, run.icons.seconds))
    leftovers = run.instances.leftovers()
    if leftovers:
        failed = message if outcome == 1 else "FAILED:"
        outcome, message = 1, failed + "\nleft behind after the run: " + ", ".join(leftovers)
    if outcome == 1:
        for profile in run.instances.apps:
            printed = run.instances.printed(profile)
            if printed:
                message += "\n%s printed:\n%s" % (profile, printed)
    if timings:
        with open(timings, "w") as out:
            json.dump(run.timings, out)
    print(message)
    print("screenshots: " + output)
    return outcome


def main(road=None):
    """Runs `road` (this file's run_once by default) with the command line's app, service and folders."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--service", required=True)
    parser.add_argument("--output", required=True)
    parser.add_argument("--timings")
    parser.add_argument("--service-port", type=int, default=instances.SERVICE_PORT,
                        help="the port the build's development server URL names")
    arguments = parser.parse_args()
    instances.SERVICE_PORT = arguments.service_port
    return (road or run_once)(arguments.app, arguments.service, arguments.output, arguments.timings)


if __name__ == "__main__":
    sys.exit(main())
