#!/usr/bin/python3
"""A full house on one Space camera through the screens of six application processes under Xvfb: a camera,
its owner and four member households, driven from outside over the accessibility bus as two_instances.py
drives its two. The owner pairs with the camera, creates a private Space and enrolls the camera into it;
four households, each with a Space of its own, join it by invitation from the owner's Members page, and the
owner sets the future live priority of the one its page lists first to Background. Camera Mode waits for Space viewers, and the
four members watch it live at once, each picture moving. The owner then opens the full camera: its card
offers a priority opening, the question "Replace a lower-priority view?" is answered "Replace and open",
the owner's picture moves and the Background member's view says it was replaced. That member goes back to
the Glimboard and taps the full camera's card: every slot is in use, and it is told it will hear when one
frees. A standard member ends its own view (which says so plainly); the waiting member is told a slot is
free, opens the camera and its picture moves. Every step's visible texts are checked whole, as in
two_instances.py. Exit 0 passes, 77 skips, anything else fails.

  space_full_house_road.py --app <quillfence> --service <qf-control-plane-service> --output <folder>
                           [--timings <file>] [--service-port <port>]"""

import os
import sys
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import accessibility  # noqa: E402
import instances  # noqa: E402
import space_household_road  # noqa: E402
import two_instances  # noqa: E402
from two_instances import STEP_TIMEOUT  # noqa: E402

COLUMN, ROW = 1130, 800
# Three windows a row, two rows: the owner and the camera first, as two_instances.py places them.
MEMBERS = (("grace", "Grace", "Hill farm", (2 * COLUMN, 0)),
           ("hugo", "Hugo", "River flat", (0, ROW)),
           ("iris", "Iris", "Orchard", (COLUMN, ROW)),
           ("jon", "Jon", "Harbour view", (2 * COLUMN, ROW)))
REPLACED = "This view was replaced"
YOU_ENDED = "You ended this live view."
FULL_NOTICE = ("All viewer slots of %s are in use. Quillfence will say here when one is free." %
               two_instances.SPACE_CAMERA_NAME)
FREED_NOTICE = "%s has a free viewer slot. Open it from its card." % two_instances.SPACE_CAMERA_NAME
# The card of the full camera a member waits for says the promise, not to refresh.
WAITING_CARD = "All viewer slots are in use. Quillfence will say here when one is free"
# A waiting member's application asks for the camera every 2 s: a freed slot reaches it within seconds.
FREED_BOUND = 8
# How long after the notice the freed slot is still said on the card, for a person who looked away.
FREED_KEPT_S = 10


class FullHouse(space_household_road.Road):
    def __init__(self, app, service, output):
        super().__init__(app, service, output)
        self.background = None  # the member household the owner moves to Background
        self.places = dict(two_instances.WINDOW_PLACES)
        for profile, _, _, place in MEMBERS:
            self.places[profile] = place

    # Helpers -------------------------------------------------------------------------------------------

    def click_card(self, profile):
        """Taps the Space camera's card on the profile's Watch page, as a person does (cards offer no action
        over the bus), in its window brought to the front; Camera Mode's window then goes back in front,
        since it captures only while it is the active window."""
        card = self.apps[profile].wait_for(STEP_TIMEOUT, "the Space camera", role="frame",
                                           contains=two_instances.SPACE_CAMERA_CARD)
        if card is None:
            self.fail(profile, "%s's Watch page shows no %s" % (profile, two_instances.SPACE_CAMERA_NAME))
        self.click_node(profile, card)
        return card

    def picture_moves(self, profile, timing, since):
        """The profile's live view shows the camera's picture moving: two frames that differ."""
        surface = self.apps[profile].wait_for(STEP_TIMEOUT, "live video", contains="Live video from ")
        if surface is None:
            self.fail(profile, "%s's live view of the Space camera shows no live video" % profile)
        frames = self.moving_frames(profile, surface)
        self.timings.setdefault(timing, round(time.monotonic() - since, 3))
        for index, frame in enumerate(frames[:1] + frames[-1:]):
            frame.write_png(os.path.join(self.output, "%s-frame-%d.png" % (timing, index)))
        if len(frames) < 2 or frames[-1].differing_pixels(frames[0]) < two_instances.MOVED_PIXELS:
            self.fail(profile, "%s's live view of the Space camera did not move" % profile)

    def watches(self, profile, timing):
        """The profile opens the ready Space camera from Watch and its picture moves; a tap that met a card
        whose readiness had just run out is made again."""
        opened = time.monotonic()
        route = None
        deadline = time.monotonic() + STEP_TIMEOUT
        while route is None and time.monotonic() < deadline:
            opened = time.monotonic()
            self.click_card(profile)
            route = self.apps[profile].wait_for(8, "the live view", role="label",
                                                name=two_instances.DURABLE_ROUTE_SUBTITLE)
        self.instances.display.focus(self.window("camera"))
        if route is None:
            self.fail(profile, "opening the Space camera from %s's Watch opened no live view" % profile)
        self.picture_moves(profile, timing, opened)

    def says(self, profile, text, timeout=STEP_TIMEOUT):
        return self.apps[profile].wait_for(timeout, text, contains=text)

    def card_says(self, profile, text, timeout=STEP_TIMEOUT):
        """The Space camera's card on the profile's Watch page, once its spoken label carries the text."""
        card = None
        deadline = time.monotonic() + timeout
        while card is None and time.monotonic() < deadline:
            card = self.apps[profile].find(role="frame", contains=two_instances.SPACE_CAMERA_CARD)
            if card is not None and text not in card.name:
                card = None
                time.sleep(0.25)
        return card

    # Steps ---------------------------------------------------------------------------------------------

    def members_start(self):
        """Each member household's own installation: Viewer, and a private Space of its own."""
        for profile, person, space, place in MEMBERS:
            process = self.instances.start_app(profile)
            app = accessibility.Application(process.pid, profile)
            self.apps[profile] = app
            app.find_root(STEP_TIMEOUT)
            self.expect(profile, "the role question", role="label", name=two_instances.ROLE_QUESTION)
            self.instances.display.place(self.window(profile), *place)
            self.threads_before[profile] = set(self.streaming_threads(profile))
            self.expect(profile, "the Viewer choice", role="push button", contains="Viewer. ").press()
            self.expect(profile, "the pairing's way out", role="push button", name="Cancel pairing").press()
            self.owner_creates_space(profile, person, space)
            self.close_reopened_account_panel(profile)
        self.screenshot("members-spaces")

    def owner_invites(self, profile):
        """The owner invites the household to the Space camera from Members; it joins with the copied code
        from its own Members page and accepts."""
        self.open_destination("viewer", "Members")
        self.expect("viewer", "the invite action", role="push button", name="Invite").press()
        review = None
        for _ in range(5):
            choice = self.in_dialog("viewer", role="check box", name=two_instances.SPACE_CAMERA_NAME)
            if choice is None:
                self.fail("viewer", "the invitation dialog offers no choice of the camera")
            if not choice.checked():
                choice.toggle()
            review = self.apps["viewer"].wait_for_enabled(3, role="push button", name="Review scope")
            if review is not None:
                break
        if review is None:
            self.fail("viewer", "choosing the camera did not offer the scope's review")
        review.press()
        self.expect("viewer", "the code's creation", role="push button", name="Create invitation code").press()
        before = self.instances.display.clipboard()
        self.expect("viewer", "the code's copy button", role="push button", name="Copy code").press()
        if not self.copied(before):
            self.fail("viewer", "copying the invitation left nothing new on the clipboard")
        self.open_destination(profile, "Members")
        self.expect(profile, "the join action", role="push button", name="Join Space").press()
        self.expect(profile, "the paste button", role="push button", name="Paste").press()
        self.expect(profile, "the review action", role="push button", name="Review invitation").press()
        accept = self.apps[profile].wait_for_enabled(STEP_TIMEOUT, role="push button",
                                                     name="Accept access to this Space")
        if accept is None:
            self.fail(profile, "the invitation's review offers no enabled acceptance")
        accept.press()
        deadline = time.monotonic() + STEP_TIMEOUT
        while time.monotonic() < deadline and \
                self.apps[profile].find(role="push button", name="Accept access to this Space") is not None:
            time.sleep(0.5)
        saved = self.apps["viewer"].wait_for(5, "the saved confirmation", role="push button",
                                             name="I saved this code")
        if saved is not None:
            saved.press()
        self.screenshot(profile + "-joined")

    def first_priority_chooser(self):
        """The first "Future live priority" chooser on the owner's Members page that shows whole in its window,
        with the member household whose card holds it: (profile, chooser), or None."""
        names = dict((person, profile) for profile, person, _, _ in MEMBERS)
        wx, wy, width, height = self.instances.display.geometry(self.window("viewer"))
        member = None
        for node in self.apps["viewer"].root.walk():
            try:
                if node.role == "label" and node.name in names:
                    member = names[node.name]
                elif member is not None and node.role == "combo box":
                    _, y, _, chooser_height = node.extents()
                    if wy <= y and y + chooser_height <= wy + height:
                        return member, node
            except Exception:  # noqa: BLE001 - a node that went away while the page changed
                continue
        return None

    def wheel_down(self):
        """Turns the mouse wheel a little down over the owner's page. The pointer is moved there only when it
        is elsewhere: a synchronous move to where it already is would wait for a move that never comes."""
        wx, wy, width, height = self.instances.display.geometry(self.window("viewer"))
        target = (wx + width * 2 // 3, wy + height // 2)
        if self.instances.display.pointer() != target:
            self.instances.display.run(["xdotool", "mousemove", "--sync", str(target[0]), str(target[1])])
        self.instances.display.run(["xdotool", "click", "--repeat", "3", "--delay", "20", "5"])
        time.sleep(0.4)

    def owner_sets_background(self):
        """On Members the owner sets the future live priority of the first member household the page shows
        to Background and confirms; the page says the priority was updated. The page is built anew as its
        refreshes land, so a choice that met a rebuilt page is made again. Returns that household."""
        viewer = self.apps["viewer"]
        self.open_destination("viewer", "Members")
        self.instances.display.focus(self.window("viewer"))
        update, member = None, None
        deadline = time.monotonic() + STEP_TIMEOUT
        while update is None and time.monotonic() < deadline:
            found = self.first_priority_chooser()
            if found is None:
                # The members' cards stand below the playback section: the person scrolls to them.
                self.wheel_down()
                continue
            member, chooser = found
            self.screenshot("priority-chooser")
            # The list opens under a click; Background is its last entry.
            try:
                self.click_node("viewer", chooser)
            except TypeError:  # the chooser went away while it was looked at: its node has no extents any more
                continue
            time.sleep(0.5)
            self.instances.display.run(["xdotool", "key", "End", "Return"])
            update = self.in_dialog("viewer", timeout=5, role="push button", name="Update priority")
            if update is None:
                self.instances.display.run(["xdotool", "key", "Escape"])
        if update is None:
            self.fail("viewer", "choosing Background on Members asked no \"Change future live priority?\"")
        self.screenshot("priority-question")
        update.press()
        if viewer.wait_for(STEP_TIMEOUT, "the update", contains="future live-view priority was updated") is None:
            self.fail("viewer", "the Members page did not report the live priority updated")
        self.screenshot("priority-background")
        return member

    def camera_waits(self):
        wait = self.apps["camera"].wait_for_enabled(STEP_TIMEOUT, role="push button",
                                                    name=two_instances.WAIT_FOR_SPACE_VIEWERS)
        if wait is None:
            self.fail("camera", "Camera Mode offers no enabled %s" % two_instances.WAIT_FOR_SPACE_VIEWERS)
        wait.press()
        self.expect("camera", "waiting for Space viewers", role="push button",
                    name=two_instances.STOP_WAITING_FOR_VIEWERS)

    def four_members_watch(self):
        """The four members open the camera one after the other; then all four pictures move at once."""
        for profile, _, _, _ in MEMBERS:
            self.open_destination(profile, "Watch")
            self.watches(profile, profile + "_open_to_moving_s")
        self.screenshot("four-viewers")
        started = time.monotonic()
        for profile, _, _, _ in MEMBERS:
            self.picture_moves(profile, profile + "_moving_among_four_s", started)
        self.camera_preview_moves("four-viewers")

    def owner_replaces_lowest(self):
        """The owner opens the full camera: its card offers a priority opening, the question is answered
        "Replace and open", the owner's picture moves and the Background member's view says it was
        replaced; the standard members keep watching."""
        self.open_destination("viewer", "Watch")
        deadline = time.monotonic() + STEP_TIMEOUT
        replace = None
        opened = time.monotonic()
        while replace is None and time.monotonic() < deadline:
            opened = time.monotonic()
            self.click_card("viewer")
            replace = self.in_dialog("viewer", timeout=8, role="push button", name="Replace and open")
        if replace is None:
            self.fail("viewer", "opening the full camera asked no \"Replace a lower-priority view?\"")
        self.screenshot("replace-question")
        replace.press()
        self.instances.display.focus(self.window("camera"))
        self.picture_moves("viewer", "owner_replace_to_moving_s", opened)
        if self.says(self.background, REPLACED) is None:
            self.fail(self.background, "the Background member's view does not say it was replaced")
        self.screenshot("replaced")
        for profile, _, _, _ in MEMBERS:
            if profile != self.background and self.apps[profile].find(contains=REPLACED) is not None:
                self.fail(profile, "a standard member's view was replaced instead of the Background one")

    def freed_place_is_taken(self):
        """The replaced member goes back and taps the full camera: it is told every slot is in use and that
        it will hear when one frees. A standard member ends its own view, which says so plainly; the waiting
        member is told a slot is free within seconds, its card still says so 10 s later, and it opens the camera
        and its picture moves."""
        waiting = self.background
        leaves = next(profile for profile, _, _, _ in MEMBERS if profile != waiting)
        self.expect(waiting, "the way back", role="push button", name="Back to Glimboard").press()
        self.click_card(waiting)
        self.instances.display.focus(self.window("camera"))
        if self.says(waiting, FULL_NOTICE) is None:
            self.fail(waiting, "a tap on the full camera's card did not say its slots are all in use")
        if self.card_says(waiting, WAITING_CARD) is None:
            self.fail(waiting, "the full camera's card does not say Quillfence will tell when a slot is free")
        self.screenshot("waiting-for-a-slot")
        self.expect(leaves, "the end of the live view", role="push button", name="End live view").press()
        ended = time.monotonic()
        if self.says(leaves, YOU_ENDED) is None:
            self.fail(leaves, "ending one's own view does not say so")
        if self.apps[leaves].find(contains="could not be proven") is not None:
            self.fail(leaves, "ending one's own view reads like a failure")
        if self.says(waiting, FREED_NOTICE, FREED_BOUND) is None:
            self.fail(waiting, "the waiting member was not told within %d s that a slot is free" % FREED_BOUND)
        self.timings["freed_slot_to_notice_s"] = round(time.monotonic() - ended, 3)
        self.screenshot("slot-free")
        # The notice goes after its few seconds; the card keeps saying it until the camera is opened.
        time.sleep(FREED_KEPT_S)
        if self.card_says(waiting, FREED_NOTICE.rstrip("."), 2) is None:
            self.fail(waiting, "%d s after the notice the card no longer says a slot is free" % FREED_KEPT_S)
        self.screenshot("slot-free-still-said")
        self.watches(waiting, "freed_slot_open_to_moving_s")
        self.screenshot("freed-place-taken")


def run_once(app, service, output, timings=None):
    """One whole run; returns 0 (passed), 77 or 1, having printed what happened."""
    instances.SCREEN_WIDTH = 3 * COLUMN
    instances.SCREEN_HEIGHT = 2 * ROW

    def walk(run):
        run.start()
        run.viewer_chooses()
        key = run.camera_offers_key()
        run.viewer_joins(key)
        run.both_confirm()
        run.camera_mode()
        run.owner_creates_space()
        run.camera_enrolls_in_space()
        run.owner_sees_space_camera()
        run.members_start()
        for profile, _, _, _ in MEMBERS:
            run.owner_invites(profile)
        run.background = run.owner_sets_background()
        run.camera_waits()
        run.four_members_watch()
        run.owner_replaces_lowest()
        run.freed_place_is_taken()
        run.check_alive()

    def close(run):
        run.close(run.instances.apps)
        run.timings["road_s"] = round(time.monotonic() - run.started, 3)

    return two_instances.run_road(lambda: FullHouse(app, service, output), walk, close, output, timings)


if __name__ == "__main__":
    sys.exit(two_instances.main(run_once))
