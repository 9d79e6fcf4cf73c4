#!/usr/bin/python3
"""A Space and its household through the screens of three application processes under Xvfb: an owner, a
camera and a member household, driven from outside over the accessibility bus as two_instances.py drives
its two. The owner's viewer pairs with the camera and creates a private Space; the camera enrolls into it
from Camera Mode and waits for Space viewers; the owner watches it. The service then ends every camera
token it issued, as their ten-minute life passing does: the camera must renew its connection and serve
the owner again. The owner invites a member household (which made its own Space) from the Members page,
the member accepts, the owner allows it future encrypted playback, and a second invitation to the same
household is accepted too. The camera's person narrows the motion zone to a corner of the picture and
lowers its changed-area threshold, so the test pattern's small moving ball counts as motion; the camera then
shares encrypted motion clips, and the clip plays, moving, on the owner's and on the member's Events page. Every step's visible texts are checked whole,
as in two_instances.py. Exit 0 passes, 77 skips, anything else fails.

  space_household_road.py --app <quillfence> --service <qf-control-plane-service> --output <folder>
                          [--timings <file>] [--service-port <port>]"""

import os
import sys
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import accessibility  # noqa: E402
import instances  # noqa: E402
import two_instances  # noqa: E402
from two_instances import Failure, Pending, SKIP, STEP_TIMEOUT  # noqa: E402

MEMBER_NAME = "Grace"
MEMBER_SPACE = "Hill farm"
MEMBER_PLACE = (2260, 0)
CLIP_TIMEOUT = 150  # seconds: a clip is recorded for 10 to 30 s, then sealed and uploaded on a loaded machine
WAITING_FAILED = "Space viewer waiting could not continue"
CLIP_SWITCHES = ("On-device motion", "10–30 second event clips", "Send foreground Space alerts",
                 "Share encrypted motion clips")
CLIP_CARD = "Encrypted post-trigger motion clip. Camera " + two_instances.SPACE_CAMERA_NAME
MOTION_THRESHOLD_PERCENT = 1  # of a zone's samples, the least the editor takes
MOTION_COOLDOWN_SECONDS = 3600  # the longest the editor takes
# The full-frame zone's corners (0,0 100,0 100,100 0,100) moved in to the top left quarter of each side.
MOTION_ZONE_CORNER = (("Point 2 X percent", "25"), ("Point 3 X percent", "25"), ("Point 3 Y percent", "25"),
                      ("Point 4 Y percent", "25"))


class Road(two_instances.Run):
    # Helpers -------------------------------------------------------------------------------------------

    def switch(self, profile, name, timeout=STEP_TIMEOUT):
        """Turns an enabled switch on (its own action, as assistive technology does)."""
        node = self.apps[profile].wait_for_enabled(timeout, role=("check box", "toggle button", "push button"),
                                                   name=name)
        if node is None:
            self.fail(profile, "%s offers no enabled switch %s" % (profile, name))
        if not node.checked():
            node.toggle()
        return node

    def click_node(self, profile, node, dx=None, dy=None):
        """Clicks a node as a person does (cards offer no action over the bus): its middle, or the point
        `dx`, `dy` from its left and bottom edges."""
        self.instances.display.focus(self.window(profile))
        x, y, width, height = node.extents()
        self.instances.display.click(x + (width // 2 if dx is None else dx),
                                     y + (height // 2 if dy is None else height - dy))

    def in_dialog(self, profile, timeout=STEP_TIMEOUT, **criteria):
        """The first node matching `criteria` inside one of the profile's dialogs."""
        app = self.apps[profile]
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for top in app.root.children():
                try:
                    if top.role != "dialog" or not top.showing():
                        continue
                    for node in top.walk():
                        if node.role in ((criteria["role"],) if isinstance(criteria["role"], str)
                                         else criteria["role"]) and node.name == criteria["name"]:
                            return node
                except Exception:  # noqa: BLE001 - a dialog that went away while it was walked
                    continue
            time.sleep(0.25)
        return None

    def scrolled_into_view(self, profile, node, **criteria):
        """Turns the mouse wheel over the middle of the profile's window until the node found by `criteria`
        lies whole inside it, as a person scrolls to a card; returns the node found last."""
        wx, wy, width, height = self.instances.display.geometry(self.window(profile))
        for _ in range(20):
            x, y, node_width, node_height = node.extents()
            if y >= wy and y + node_height <= wy + height:
                return node
            button = "5" if y + node_height > wy + height else "4"
            self.instances.display.run(["xdotool", "mousemove", "--sync", str(wx + width * 2 // 3),
                                        str(wy + height // 2), "click", "--repeat", "2", "--delay", "20", button])
            time.sleep(0.3)
            node = self.apps[profile].find(**criteria) or node
        return node

    def clip_statuses(self):
        """The status line of each of the camera's switches that make a shared clip: the label just before
        the switch, as Camera Mode draws it under the switch's title."""
        rows = self.apps["camera"].snapshot()
        statuses = []
        for index, (role, name, _) in enumerate(rows):
            if role == "check box" and name in CLIP_SWITCHES and index > 0 and rows[index - 1][0] == "label":
                statuses.append("%s: %s" % (name, rows[index - 1][2]))
        return "; ".join(statuses) or "no clip switches shown"

    def copied(self, before):
        deadline = time.monotonic() + STEP_TIMEOUT
        while time.monotonic() < deadline:
            text = self.instances.display.clipboard()
            if text and text != before:
                return text
            time.sleep(0.25)
        return ""

    # Steps ---------------------------------------------------------------------------------------------

    def camera_serves_after_token_life(self):
        """Every camera token the service issued ends, as ten minutes without a viewer end them; the camera
        keeps waiting, renews its connection on its next claim, and the owner watches it again."""
        self.instances.expire_camera_tokens()
        self.screenshot("camera-tokens-expired")
        self.open_space_camera("after_token_life_open_to_live_frame_s")
        camera = self.apps["camera"]
        if camera.find(contains=WAITING_FAILED) is not None:
            self.fail("camera", "the camera stopped waiting for Space viewers after its tokens' life")
        self.expect("camera", "still waiting for Space viewers", role="push button",
                    name=two_instances.STOP_WAITING_FOR_VIEWERS)
        self.screenshot("camera-serves-after-token-life")

    def member_starts(self):
        """The member household's own installation: Viewer, and a private Space of its own."""
        self.instances.display.place(self.window("camera"), *two_instances.WINDOW_PLACES["camera"])
        process = self.instances.start_app("member")
        member = accessibility.Application(process.pid, "member")
        self.apps["member"] = member
        member.find_root(STEP_TIMEOUT)
        self.expect("member", "the role question", role="label", name=two_instances.ROLE_QUESTION)
        self.instances.display.place(self.window("member"), *MEMBER_PLACE)
        self.expect("member", "the Viewer choice", role="push button", contains="Viewer. ").press()
        # A first viewer lands in pairing; the household has no camera of its own, so it leaves for Watch.
        self.expect("member", "the pairing's way out", role="push button", name="Cancel pairing").press()
        self.owner_creates_space("member", MEMBER_NAME, MEMBER_SPACE)
        self.close_reopened_account_panel("member")
        self.screenshot("member-space")

    def owner_invites_member(self, step):
        """The owner invites a household viewer to the Space camera from Members; the member joins with the
        copied code from its own Members page and accepts; the owner confirms the code was passed on."""
        self.open_destination("viewer", "Members")
        self.expect("viewer", "the invite action", role="push button", name="Invite").press()
        # Each choice builds the dialog's list again: the choice is looked up afresh until the review is
        # offered.
        review = None
        for _ in range(5):
            # The dialog's own choice: the Members page under it has a switch of the same name.
            camera_choice = self.in_dialog("viewer", role="check box", name=two_instances.SPACE_CAMERA_NAME)
            if camera_choice is None:
                self.fail("viewer", "the invitation dialog offers no choice of the camera")
            if not camera_choice.checked():
                camera_choice.toggle()
            review = self.apps["viewer"].wait_for_enabled(3, role="push button", name="Review scope")
            if review is not None:
                break
        self.screenshot(step + "-invite")
        if review is None:
            self.fail("viewer", "choosing the camera did not offer the scope's review")
        review.press()
        self.screenshot(step + "-invite-review")
        self.expect("viewer", "the code's creation", role="push button", name="Create invitation code").press()
        before = self.instances.display.clipboard()
        self.expect("viewer", "the code's copy button", role="push button", name="Copy code").press()
        code = self.copied(before)
        if not code:
            self.fail("viewer", "copying the invitation left nothing new on the clipboard")
        self.screenshot(step + "-invitation-code")
        self.open_destination("member", "Members")
        self.expect("member", "the join action", role="push button", name="Join Space").press()
        self.expect("member", "the code entry", name="Invitation code")
        self.expect("member", "the paste button", role="push button", name="Paste").press()
        self.screenshot(step + "-join")
        self.expect("member", "the review action", role="push button", name="Review invitation").press()
        accept = self.apps["member"].wait_for_enabled(STEP_TIMEOUT, role="push button",
                                                      name="Accept access to this Space")
        if accept is None:
            self.fail("member", "the invitation's review offers no enabled acceptance")
        self.screenshot(step + "-invitation-review")
        accept.press()
        deadline = time.monotonic() + STEP_TIMEOUT
        while time.monotonic() < deadline:
            if self.apps["member"].find(contains=two_instances.SPACE_NAME) is not None and \
                    self.apps["member"].find(role="push button", name="Accept access to this Space") is None:
                break
            time.sleep(0.5)
        self.screenshot(step + "-accepted")
        if self.apps["member"].find(contains="could not be confirmed") is not None:
            self.fail("member", "the member's acceptance could not be confirmed")
        # The owner's page may notice the acceptance by itself and drop the code; where it still shows the
        # code, the person confirms having passed it on.
        viewer = self.apps["viewer"]
        saved = viewer.wait_for(5, "the saved confirmation", role="push button", name="I saved this code")
        if saved is not None:
            saved.press()
            deadline = time.monotonic() + STEP_TIMEOUT
            while viewer.find(role="push button", name="I saved this code") is not None and \
                    time.monotonic() < deadline:
                time.sleep(0.5)
        self.screenshot(step + "-code-settled")

    def owner_allows_member_playback(self):
        """The owner's Members page lists the member's future encrypted playback of the camera: allowed."""
        viewer = self.apps["viewer"]
        deadline = time.monotonic() + STEP_TIMEOUT
        policy = None
        while policy is None and time.monotonic() < deadline:
            policy = viewer.find(role=("check box", "toggle button", "push button"),
                                 name=two_instances.SPACE_CAMERA_NAME)
            if policy is not None and not policy.enabled():
                policy = None
            time.sleep(0.5)
        self.screenshot("playback-policy")
        if policy is None:
            self.fail("viewer", "the Members page offers no future playback switch for the camera")
        # The page may be built again under a first tap while it polls: the person taps again.
        for _ in range(3):
            if policy.checked():
                break
            policy.toggle()
            allow = viewer.wait_for(10, "the playback question", role="push button", name="Allow future playback")
            if allow is not None:
                self.screenshot("playback-question")
                allow.press()
                break
            policy = viewer.find(role=("check box", "toggle button", "push button"),
                                 name=two_instances.SPACE_CAMERA_NAME) or policy
        else:
            self.fail("viewer", "the future playback switch asked no question")
        deadline = time.monotonic() + STEP_TIMEOUT
        while time.monotonic() < deadline and viewer.find(contains="playback policy allowed") is None:
            time.sleep(0.5)
        self.screenshot("playback-allowed")

    def camera_tunes_motion(self):
        """The test pattern's ball covers about 0.14 % of the picture, and a zone must change by 5 % by
        default: the person opens Customize motion on the camera, draws the motion zone over the picture's
        top left corner (a quarter of its width and height, where the ball passes most often), lowers the
        changed-area threshold to 1 % and lengthens the cooldown to an hour, all typed into the exact
        fields, and saves."""
        self.instances.display.focus(self.window("camera"))
        customize = self.apps["camera"].wait_for_enabled(STEP_TIMEOUT, role="push button", name="Customize motion")
        if customize is None:
            self.fail("camera", "Camera Mode offers no enabled Customize motion")
        customize.press()
        threshold = self.in_dialog("camera", role="text", name="Changed-area threshold exact")
        if threshold is None:
            self.fail("camera", "the motion editor offers no exact changed-area threshold")
        threshold.set_text(str(MOTION_THRESHOLD_PERCENT))
        # One event is what the road needs, once sharing is on (the editor comes after the switches): a
        # long cooldown keeps later passes of the ball from piling alerts above the clip on Events.
        cooldown = self.in_dialog("camera", role="text", name="Cooldown exact")
        if cooldown is None:
            self.fail("camera", "the motion editor offers no exact cooldown")
        cooldown.set_text(str(MOTION_COOLDOWN_SECONDS))
        coordinates = self.in_dialog("camera", role=("toggle button", "push button", "check box"),
                                     name="Exact vertex coordinates")
        if coordinates is None:
            self.fail("camera", "the motion editor offers no exact vertex coordinates")
        if not coordinates.checked():
            coordinates.toggle()
        for name, value in MOTION_ZONE_CORNER:
            field = self.in_dialog("camera", role="text", name=name)
            if field is None:
                self.fail("camera", "the motion editor offers no %s field" % name)
            field.set_text(value)
        self.screenshot("motion-zone")
        self.expect("camera", "the editor's save button", role="push button", name="Save settings").press()
        deadline = time.monotonic() + STEP_TIMEOUT
        while time.monotonic() < deadline and \
                self.in_dialog("camera", timeout=0.5, role="push button", name="Save settings") is not None:
            time.sleep(0.25)
        self.screenshot("motion-tuned")
        if self.in_dialog("camera", timeout=0.5, role="push button", name="Save settings") is not None:
            self.fail("camera", "the motion editor stayed open after saving")

    def camera_shares_clips(self):
        """Motion, event clips, Space alerts and encrypted clip sharing on; the moving test pattern makes
        the clips."""
        self.instances.display.focus(self.window("camera"))
        for name in CLIP_SWITCHES:
            self.switch("camera", name)
        self.screenshot("share-clips-question")
        self.expect("camera", "the sharing question", role="push button", name="Share new clips").press()
        self.screenshot("clips-shared")

    def plays_shared_clip(self, profile):
        """The profile's Events page lists the camera's encrypted motion clip; Request secure playback opens
        it and it plays."""
        app = self.apps[profile]
        self.open_destination(profile, "Events")
        deadline = time.monotonic() + CLIP_TIMEOUT
        card = None
        while card is None and time.monotonic() < deadline:
            refresh = app.find(role="push button", name="Refresh authorized encrypted clips")
            if refresh is not None and refresh.enabled():
                refresh.press()
            card = app.wait_for(5, "the shared clip", contains=CLIP_CARD)
            # Camera Mode records only while its window is the active one.
            self.instances.display.focus(self.window("camera"))
        self.screenshot(profile + "-shared-clip")
        if card is None:
            self.fail(profile, "%s's Events page lists no encrypted motion clip of the camera (camera: %s)" %
                      (profile, self.clip_statuses()))
        # The card speaks for its button, so the button is clicked where it is drawn: its card's lower left,
        # once the page is scrolled to show it. The list may be built again under the pointer (a refresh
        # that lands): the person looks for the card again and clicks again.
        play = None
        for _ in range(3):
            # The camera's motion alerts keep coming: their banner over the page's foot goes first.
            dismiss = app.find(role="push button", name="Dismiss")
            if dismiss is not None:
                dismiss.press()
                time.sleep(0.5)  # the banner's slide out
            try:
                card = self.scrolled_into_view(profile, card, contains=CLIP_CARD)
                self.click_node(profile, card, dx=90, dy=36)
            except TypeError:  # the card went away while it was looked at: its node has no extents any more
                pass
            play = app.wait_for(10, "the clip's play button", role="push button", name="Play")
            card = app.find(contains=CLIP_CARD) if play is None else card
            if play is not None or card is None:
                break
        self.screenshot(profile + "-clip-opened")
        if play is None:
            message = app.find(role="label", contains="Encrypted playback")
            self.fail(profile, "the shared clip did not open for playback%s" %
                      (": " + message.name if message is not None else ""))
        play.press()
        pause = app.wait_for(STEP_TIMEOUT, "the clip playing", role="push button", name="Pause")
        if pause is None:
            self.fail(profile, "the shared clip does not play")
        self.clip_picture_moves(profile, pause)
        self.screenshot(profile + "-clip-plays")
        self.expect(profile, "the clip's close button", role="push button", name="Close encrypted clip").press()
        self.instances.display.focus(self.window("camera"))

    def clip_picture_moves(self, profile, pause):
        """The playing clip's picture, between the player's close button and its Pause, shows the test
        pattern's ball moving: two looks at it differ, which a black or frozen picture never does."""
        close = self.expect(profile, "the clip's close button", role="push button", name="Close encrypted clip")
        _, top, _, bar = close.extents()
        _, bottom, _, _ = pause.extents()
        window = self.window(profile)
        wx, wy, width, _ = self.instances.display.geometry(window)
        frames = []
        deadline = time.monotonic() + STEP_TIMEOUT
        while time.monotonic() < deadline:
            frames.append(self.instances.display.capture(window).crop(0, top + bar - wy, width, bottom - top - bar))
            if len(frames) >= 2 and frames[-1].differing_pixels(frames[0]) >= two_instances.MOVED_PIXELS:
                break
            time.sleep(0.5)
        for index, frame in enumerate(frames[:1] + frames[-1:]):
            frame.write_png(os.path.join(self.output, "%s-clip-picture-%d.png" % (profile, index)))
        if len(frames) < 2 or frames[-1].differing_pixels(frames[0]) < two_instances.MOVED_PIXELS:
            self.fail(profile, "the shared clip's picture does not move (see %s-clip-picture-*.png)" % profile)


def run_once(app, service, output, timings=None):
    """One whole run; returns 0 (passed), SKIP or 1, having printed what happened."""
    # Three windows side by side.
    instances.SCREEN_WIDTH = MEMBER_PLACE[0] + 1120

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
        run.owner_watches_space_camera()
        run.camera_serves_after_token_life()
        run.member_starts()
        run.owner_invites_member("first")
        run.owner_allows_member_playback()
        run.owner_invites_member("second")
        run.camera_shares_clips()
        run.camera_tunes_motion()
        run.plays_shared_clip("viewer")
        run.plays_shared_clip("member")
        run.check_alive()

    def close(run):
        statuses = {profile: run.instances.close_app(profile, STEP_TIMEOUT) for profile in run.instances.apps}
        for profile, status in statuses.items():
            if status != 0:
                raise Failure("%s ended with status %s\n%s" % (profile, status, run.instances.printed(profile)))

    return two_instances.run_road(lambda: Road(app, service, output), walk, close, output, timings)


if __name__ == "__main__":
    sys.exit(two_instances.main(run_once))
