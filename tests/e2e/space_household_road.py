#!/usr/bin/python3
"""A Space and its household through the screens of three application processes under Xvfb: an owner, a
camera and a member household, driven from outside over the accessibility bus as two_instances.py drives
its two. The owner's viewer pairs with the camera and creates a private Space; the camera enrolls into it
from Camera Mode and waits for Space viewers; the owner watches it, talks through it, sets its stream
quality ceiling to Saver, lifts it to Full (the camera leaves Saver at once and reaches Full as its sender's
network samples allow) and sets Saver again. The service then ends every camera token it issued, as their ten-minute life passing
does: the camera must renew its connection and serve the owner again, whose Saver ended with the session
before. The owner invites a member household (which made its own Space) from the Members page to live view
and talk, the member accepts, the owner allows it future encrypted playback, and a second invitation to the
same household is accepted too; the member watches the camera and holds Talk, and Camera Mode says so where
its person looks. The camera's person narrows the motion zone to a corner of the picture and
lowers its changed-area threshold, so the test pattern's small moving ball counts as motion; the camera then
shares encrypted motion clips, and the clip plays, moving, on the owner's and on the member's Events page. The
owner then sets up the Recovery Kit from the account panel, saves it and sees it configured. The next day, as in
two_instances.py: all three applications are closed, the local service stops and starts again on its kept state,
and all three start again. The owner's Members page still lists the member with the same camera grants, the
Recovery Kit still reads configured in its first generation, Events still lists the shared clips and one plays,
and last the owner revokes the member's access, whose card then lists no camera it held, while the member's
application turns to its own Space and counts and lists none of the revoked Space's alerts and clips. Every
step's visible texts are checked whole, as in two_instances.py. Exit 0 passes, 77 skips, anything else fails.

  space_household_road.py --app <quillfence> --service <qf-control-plane-service> --output <folder>
                          [--timings <file>] [--service-port <port>]"""

import os
import re
import sys
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import accessibility  # noqa: E402
import instances  # noqa: E402
import two_instances  # noqa: E402
from two_instances import Pending, SKIP, STEP_TIMEOUT  # noqa: E402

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
# The player's position under the picture, drawn "00:03 / 00:12"; the bus gives its spoken name, which says
# the same in words.
PLAYER_POSITION = re.compile(r"(?:Clip position )?(\d\d):(\d\d)(?: / | of )(\d\d):(\d\d)")
ACCOUNT_CONTROL = ("Open account and Space", "Private space", two_instances.SPACE_NAME)
NAVIGATION_ROLES = ("push button", "toggle button", "radio button", "page tab")
KIT_SAVED = "I saved this Recovery Kit somewhere safe."
KIT_CONFIGURED = "Configured"
KIT_GENERATION = "Generation 1"
NO_MEMBERS = "No household viewers have accepted access yet."
MEMBER_REVOKED = "Member access was revoked for this Space. Their other Spaces remain signed in."
NO_GRANTS = "No active camera grants."
WINDOW_PLACES = dict(two_instances.WINDOW_PLACES, member=MEMBER_PLACE)
REMOTE_CONTROLS = "Allow remote camera controls"
STREAM_QUALITY = "Stream quality"
SAVER_LINE = "Auto video \u00b7 Saver"
FULL_LINE = "Auto video \u00b7 Full"
VIDEO_LINE = "Auto video \u00b7 "
# seconds for a lifted ceiling to be reached: lifted, the stream goes back to Balanced at once, and the
# camera's sender steps up to Full after half a minute of clean network samples (about 35 s)
CEILING_LIFT_TIMEOUT = 120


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
        `dx`, `dy` from its left and bottom edges. Its window comes to the front first, and a page may be
        drawn anew then or just before (a shell coming to the foreground refreshes what it shows, a banner
        dismissed gives its room back): a node no longer drawn (gone, or hidden on its way out) is looked
        up again by its role and name, as a person looks for the card where it stands now. TypeError when
        none is drawn."""
        try:
            role, name = node.role, node.name
        except accessibility.GLib.Error as gone:
            raise TypeError("the node to click went away: %s" % gone.message) from gone
        self.instances.display.focus(self.window(profile))
        for _ in range(3):
            try:
                x, y, width, height = node.extents()
                if width > 0 and height > 0:
                    self.instances.display.click(x + (width // 2 if dx is None else dx),
                                                 y + (height // 2 if dy is None else height - dy))
                    return
            except TypeError:
                pass
            node = self.apps[profile].wait_for(5, "%s again" % name, role=role, name=name) or node
        raise TypeError("%s '%s' is not drawn any more" % (role, name))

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

    def owner_talks_and_controls_space_camera(self):
        """In the owner's live view of the Space camera: the owner holds Talk and Camera Mode says a viewer
        talks through it; the camera's person allows remote camera controls for the connected Space viewer,
        the owner's view then offers them, and the owner's stream quality ceiling of Saver acts on the
        camera, whose Space viewers block reads Auto video · Saver. Camera Mode's own preview keeps moving
        while the Space viewer watches."""
        self.camera_preview_moves("space-live")
        self.viewer_talks("space-talk")
        camera = self.apps["camera"]
        viewer = self.apps["viewer"]
        self.switch("camera", REMOTE_CONTROLS)
        quality = viewer.wait_for_enabled(STEP_TIMEOUT, role=two_instances.BUTTON_ROLES, name=STREAM_QUALITY)
        if quality is None:
            self.fail("viewer", "the Space view offers no %s after the camera allowed remote controls" %
                      STREAM_QUALITY)
        quality = self.scrolled_into_view("viewer", quality, over_node=True, role=two_instances.BUTTON_ROLES,
                                          name=STREAM_QUALITY)
        quality.toggle()  # a control that shows a state offers assistive technology only its toggle
        saver = self.in_dialog("viewer", role=two_instances.BUTTON_ROLES, name="Saver")
        if saver is None:
            self.fail("viewer", "the stream quality chooser offers no Saver")
        saver.toggle()
        if camera.wait_for(STEP_TIMEOUT, "the camera's video at Saver", role="label", contains=SAVER_LINE) is None:
            self.fail("camera", "Camera Mode's Space video line never read %s" % SAVER_LINE)
        self.screenshot("space-remote-control")
        # The consent held while the viewer used it.
        node = camera.find(role=("check box", "toggle button", "push button"), name=REMOTE_CONTROLS)
        if node is None or not node.checked():
            self.fail("camera", "%s turned itself off while the Space viewer used it" % REMOTE_CONTROLS)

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

    def camera_serves_after_token_life(self, while_live=None):
        """Every camera token the service issued ends, as ten minutes without a viewer end them; the camera
        keeps waiting, renews its connection on its next claim, and the owner watches it again (and does
        `while_live`, when given)."""
        self.instances.expire_camera_tokens()
        self.screenshot("camera-tokens-expired")
        self.open_space_camera("after_token_life_open_to_live_frame_s", while_live)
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

    def owner_invites_member(self, step, talk=False):
        """The owner invites a household viewer to the Space camera from Members (to live view, and to talk
        when `talk`); the member joins with the copied code from its own Members page and accepts; the owner
        confirms the code was passed on."""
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
            if talk:
                self.invitation_grants_talk()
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

    def plays_shared_clip(self, profile, at_least=1, step=None):
        """The profile's Events page lists the camera's encrypted motion clips (at least `at_least` of them);
        Request secure playback opens one and it plays. `step` names its screenshots and timings (the
        profile by default). Returns how many the page listed."""
        step = step or profile
        app = self.apps[profile]
        self.open_destination(profile, "Events")
        deadline = time.monotonic() + CLIP_TIMEOUT
        card, listed = None, 0
        while (card is None or listed < at_least) and time.monotonic() < deadline:
            if card is not None:
                time.sleep(2)  # listed, but fewer than expected: the next refresh may bring the rest
            refresh = app.find(role="push button", name="Refresh authorized encrypted clips")
            if refresh is not None and refresh.enabled():
                refresh.press()
            card = app.wait_for(5, "the shared clip", contains=CLIP_CARD)
            listed = self.clip_cards(profile) if card is not None else 0
            # Camera Mode records only while its window is the active one.
            self.instances.display.focus(self.window("camera"))
        self.screenshot(step + "-shared-clip")
        if card is None:
            self.fail(profile, "%s's Events page lists no encrypted motion clip of the camera (camera: %s)" %
                      (profile, self.clip_statuses()))
        if listed < at_least:
            self.fail(profile, "%s's Events page lists %d encrypted motion clips of the camera, not the %d it "
                      "listed before" % (profile, listed, at_least))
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
        self.screenshot(step + "-clip-opened")
        if play is None:
            message = app.find(role="label", contains="Encrypted playback")
            self.fail(profile, "the shared clip did not open for playback%s" %
                      (": " + message.name if message is not None else ""))
        self.clip_plays_moving(profile, play, step)
        self.player_position(profile)
        self.screenshot(step + "-clip-plays")
        self.expect(profile, "the clip's close button", role="push button", name="Close encrypted clip").press()
        self.instances.display.focus(self.window("camera"))
        return listed

    def clip_cards(self, profile):
        """How many of the camera's encrypted motion clips the profile's Events page lists."""
        listed = 0
        for node in self.apps[profile].root.walk():
            try:
                listed += CLIP_CARD in node.name
            except Exception:  # noqa: BLE001 - a node that went away while the page changed
                continue
        return listed

    def player_position(self, profile):
        """The player's position under the picture, "mm:ss / mm:ss", once it names the clip's length. The
        label's text reaches the bus as its spoken name ("Clip position mm:ss of mm:ss"), set with the drawn
        text from the same two figures."""
        app = self.apps[profile]
        deadline = time.monotonic() + STEP_TIMEOUT
        shown = ""
        while time.monotonic() < deadline:
            label = app.find(role="label", contains="Clip position ")
            try:
                shown = label.text() if label is not None else ""
            except Exception:  # noqa: BLE001 - a label that went away while it was read
                shown = ""
            position = PLAYER_POSITION.fullmatch(shown)
            if position is not None and position.group(3, 4) != ("00", "00"):
                return shown
            time.sleep(0.25)
        self.fail(profile, "the playing clip's position reads %r, not minutes and seconds of its length" % shown)

    def clip_plays_moving(self, profile, toggle, step):
        """Play plays the clip: its toggle reads Pause, and the picture between the player's close button and
        the toggle shows the test pattern's ball moving: two looks at it differ, which a black or frozen
        picture never does. A clip lasts ten seconds or so, and a walk of the accessibility tree can take
        seconds while the player starts, so the picture's place is measured before the press, the picture is
        looked at from the press on, and between looks the toggle is asked its own name. The seconds from
        Play to Pause and to the picture's move are kept."""
        close = self.expect(profile, "the clip's close button", role="push button", name="Close encrypted clip")
        _, top, _, bar = close.extents()
        _, bottom, _, _ = toggle.extents()
        window = self.window(profile)
        wx, wy, width, _ = self.instances.display.geometry(window)
        timing = step.replace("-", "_")
        frames, playing, moved = [], False, False
        played = time.monotonic()
        toggle.press()
        while time.monotonic() < played + STEP_TIMEOUT and not (playing and moved):
            frames.append(self.instances.display.capture(window).crop(0, top + bar - wy, width, bottom - top - bar))
            if not playing:
                try:
                    playing = toggle.name == "Pause"
                except Exception:  # noqa: BLE001 - a toggle that went away is not read
                    pass
                if playing:
                    self.timings[timing + "_play_to_pause_s"] = round(time.monotonic() - played, 3)
            if not moved and len(frames) >= 2 and \
                    frames[-1].differing_pixels(frames[0]) >= two_instances.MOVED_PIXELS:
                moved = True
                self.timings[timing + "_play_to_moved_s"] = round(time.monotonic() - played, 3)
            time.sleep(0.25)
        for index, frame in enumerate(frames[:1] + frames[-1:]):
            frame.write_png(os.path.join(self.output, "%s-clip-picture-%d.png" % (step, index)))
        if not playing:
            self.fail(profile, "the shared clip does not play: its Play never reads Pause")
        if not moved:
            self.fail(profile, "the shared clip's picture does not move (see %s-clip-picture-*.png)" % step)

    # Talk and the quality ceiling, as a household meets them -------------------------------------------

    def invitation_grants_talk(self):
        """In the owner's open invitation dialog, the chosen camera's Talk is switched on."""
        chip = self.in_dialog("viewer", role=two_instances.BUTTON_ROLES, name="Talk")
        if chip is None:
            self.fail("viewer", "the invitation dialog offers no Talk for the chosen camera")
        if not chip.checked():
            chip.toggle()

    def choose_stream_quality(self, choice, current=None):
        """The owner's live view: Stream quality, then `choice` in its dialog; the dialog marks `current`
        (the ceiling the owner set before) as its current choice, when given."""
        viewer = self.apps["viewer"]
        quality = viewer.wait_for_enabled(STEP_TIMEOUT, role=two_instances.BUTTON_ROLES, name=STREAM_QUALITY)
        if quality is None:
            self.fail("viewer", "the Space view offers no enabled %s" % STREAM_QUALITY)
        quality = self.scrolled_into_view("viewer", quality, over_node=True, role=two_instances.BUTTON_ROLES,
                                          name=STREAM_QUALITY)
        quality.toggle()  # a control that shows a state offers assistive technology only its toggle
        option = self.in_dialog("viewer", role=two_instances.BUTTON_ROLES, name=choice)
        if option is None:
            self.fail("viewer", "the stream quality chooser offers no %s" % choice)
        if current is not None:
            marked = self.in_dialog("viewer", role=two_instances.BUTTON_ROLES, name=current)
            if marked is None or not marked.checked():
                self.fail("viewer", "the stream quality chooser does not mark %s, the ceiling set before" % current)
        self.screenshot("stream-quality-" + choice.lower())
        option.toggle()

    def owner_lifts_quality_ceiling(self):
        """The owner's ceiling of Saver is lifted to Full: Camera Mode's Space viewers block leaves Saver at
        once (the stream goes back to the Balanced a viewer is admitted with) and reads Auto video · Full
        once the camera's sender has climbed as its network samples allow. Saver is then chosen once
        more, and Camera Mode reads it, for the next session to show it starts without."""
        camera = self.apps["camera"]
        self.choose_stream_quality("Full", current="Saver")
        lifted = time.monotonic()
        deadline = time.monotonic() + STEP_TIMEOUT
        above = None
        while above is None and time.monotonic() < deadline:
            above = camera.find(role="label", contains=FULL_LINE) or \
                camera.find(role="label", contains=VIDEO_LINE + "Balanced")
            if above is None:
                time.sleep(0.25)
        if above is None:
            line = camera.find(role="label", contains=VIDEO_LINE)
            self.fail("camera", "Camera Mode's Space video line stayed at Saver after the ceiling was lifted (it "
                      "reads %s)" % (line.name if line is not None else "nothing"))
        self.timings["ceiling_lifted_to_above_saver_s"] = round(time.monotonic() - lifted, 3)
        if camera.wait_for(CEILING_LIFT_TIMEOUT, "the camera's video at Full", role="label",
                           contains=FULL_LINE) is not None:
            self.timings["ceiling_lifted_to_full_s"] = round(time.monotonic() - lifted, 3)
        else:
            # The climb from Balanced needs the sender's network samples; a session whose samples stay
            # unusable keeps Balanced, the cap the camera holds then.
            self.timings["ceiling_lifted_to_full_s"] = None
        self.screenshot("space-quality-lifted")
        self.choose_stream_quality("Saver", current="Full")
        if camera.wait_for(STEP_TIMEOUT, "the camera's video at Saver", role="label", contains=SAVER_LINE) is None:
            self.fail("camera", "Camera Mode's Space video line never read %s again" % SAVER_LINE)

    def owner_sets_and_lifts_quality_ceiling(self):
        self.owner_talks_and_controls_space_camera()
        self.owner_lifts_quality_ceiling()

    def ceiling_ended_with_session(self):
        """The next live view of the camera starts at the camera's own profile: the Saver the owner chose in
        the session before ended with it."""
        camera = self.apps["camera"]
        line = camera.wait_for(STEP_TIMEOUT, "the camera's video line", role="label", contains=VIDEO_LINE)
        if line is None:
            self.fail("camera", "Camera Mode shows no Space video line while the owner watches again")
        self.screenshot("space-quality-next-session")
        if SAVER_LINE in line.name:
            self.fail("camera", "the owner's Saver ceiling outlived its session: Camera Mode reads %s in the next "
                      "one" % line.name)

    def member_talks_through_space_camera(self):
        """The member household, invited to live view and talk, opens the Space camera from its own Watch page
        and sees moving live video; holding Talk opens its microphone, Camera Mode says a viewer talks through
        it where the camera's person looks (whole, inside the camera's window), and letting go ends both; the
        member then leaves the live view."""
        member = self.apps["member"]
        camera = self.apps["camera"]
        self.open_destination("member", "Watch")
        route = None
        deadline = time.monotonic() + STEP_TIMEOUT
        while route is None and time.monotonic() < deadline:
            card = member.wait_for(STEP_TIMEOUT, "the Space camera", role="frame",
                                   contains=two_instances.SPACE_CAMERA_CARD)
            if card is None:
                self.fail("member", "the member's Watch page shows no %s" % two_instances.SPACE_CAMERA_NAME)
            self.click_node("member", card)
            route = member.wait_for(8, "the Space camera's live view", role="label",
                                    name=two_instances.DURABLE_ROUTE_SUBTITLE)
        self.screenshot("member-space-live-view")
        if route is None:
            self.fail("member", "opening the Space camera from the member's Watch opened no live view")
        self.instances.display.focus(self.window("camera"))
        surface = member.wait_for(STEP_TIMEOUT, "live video of the Space camera", contains="Live video from ")
        if surface is None:
            self.fail("member", "the member's live view of the Space camera shows no live video")
        frames = self.moving_frames("member", surface)
        if len(frames) < 2 or frames[-1].differing_pixels(frames[0]) < two_instances.MOVED_PIXELS:
            self.fail("member", "the member's live view of the Space camera did not move")
        talk = member.wait_for_enabled(STEP_TIMEOUT, role=two_instances.BUTTON_ROLES, name=two_instances.PUSH_TO_TALK)
        if talk is None:
            note = member.find(role="label", contains="Talk")
            self.fail("member", "the member, invited to talk, is offered no enabled %s%s" %
                      (two_instances.PUSH_TO_TALK, " (%s)" % note.name if note is not None else ""))
        talk = self.scrolled_into_view("member", talk, over_node=True, role=two_instances.BUTTON_ROLES,
                                       name=two_instances.PUSH_TO_TALK)
        x, y, width, height = talk.extents()
        display = self.instances.display
        display.hold(x + width // 2, y + height // 2)
        heard = None
        try:
            held = member.wait_for(STEP_TIMEOUT, "Talk held", role=two_instances.BUTTON_ROLES,
                                   name=two_instances.STOP_TALKING)
            if held is not None:
                heard = camera.wait_for(STEP_TIMEOUT, "the member's voice on the camera", role="label",
                                        name=two_instances.VIEWER_TALKING)
            self.screenshot("member-talk-held")
            shown = heard.extents() if heard is not None else None
        finally:
            display.release()
        if held is None:
            self.fail("member", "holding %s never opened the member's microphone" % two_instances.PUSH_TO_TALK)
        if heard is None:
            self.fail("camera", "Camera Mode never showed that the member talks through it")
        wx, wy, ww, wh = display.geometry(self.window("camera"))
        x, y, width, height = shown
        if x < wx or y < wy or x + width > wx + ww or y + height > wy + wh:
            self.fail("camera", "Camera Mode says a viewer talks at %s, outside its window %s" %
                      ((x, y, width, height), (wx, wy, ww, wh)))
        deadline = time.monotonic() + STEP_TIMEOUT
        while camera.find(role="label", name=two_instances.VIEWER_TALKING) is not None and \
                time.monotonic() < deadline:
            time.sleep(0.25)
        if camera.find(role="label", name=two_instances.VIEWER_TALKING) is not None:
            self.fail("camera", "Camera Mode still says a viewer talks after the member let go")
        self.expect("member", "the close button", role="push button", name="Close live view").press()
        deadline = time.monotonic() + STEP_TIMEOUT
        while member.find(role="label", name=two_instances.DURABLE_ROUTE_SUBTITLE) is not None and \
                time.monotonic() < deadline:
            time.sleep(0.25)
        self.screenshot("member-left-live-view")

    # The morning after ----------------------------------------------------------------------------------

    def member_grants(self):
        """The camera grants the owner's Members page lists on the member's card ("• Porch camera: Live
        view"): the lines after the member's name, before the invitations (which list their cameras too)."""
        grants, on_card = [], False
        for role, name, _ in self.apps["viewer"].snapshot():
            if role != "label":
                continue
            if name == MEMBER_NAME:
                on_card = True
            elif name == "Invitations":
                break
            elif on_card and name.startswith("• "):
                grants.append(name)
        return grants

    def owner_sees_member(self, step):
        """The owner's Members page lists the member household by name with its camera grants (the Space
        camera's among them), not the sentence of an empty list; returns the grants."""
        viewer = self.apps["viewer"]
        self.open_destination("viewer", "Members")
        deadline = time.monotonic() + STEP_TIMEOUT
        grants = []
        while not grants and time.monotonic() < deadline:
            time.sleep(0.5)
            grants = self.member_grants()
        self.screenshot(step)
        if viewer.find(role="label", name=NO_MEMBERS) is not None:
            self.fail("viewer", "the owner's Members page says: " + NO_MEMBERS)
        if not any(grant.startswith("• %s: " % two_instances.SPACE_CAMERA_NAME) for grant in grants):
            self.fail("viewer", "the owner's Members page lists no grant of %s to %s (grants: %s)" %
                      (two_instances.SPACE_CAMERA_NAME, MEMBER_NAME, grants))
        return grants

    def open_recovery_kit(self):
        """The owner's account control opens the account panel, whose Manage Recovery Kit opens the Recovery
        Kit screen over the window."""
        self.instances.display.focus(self.window("viewer"))
        self.expect("viewer", "the account control", role="push button", name=ACCOUNT_CONTROL).press()
        # The panel draws itself anew as its loads come in, so the entry may be replaced as it is pressed.
        self.press_until_shown("viewer", "the Recovery Kit entry", {"role": "push button",
                               "name": "Manage Recovery Kit"}, "the Recovery Kit screen",
                               {"role": "push button", "name": "Close Recovery Kit"})

    def recovery_kit_configured(self, step):
        """The Recovery Kit screen's status reads Configured, in the kit's first generation."""
        viewer = self.apps["viewer"]
        deadline = time.monotonic() + STEP_TIMEOUT
        while time.monotonic() < deadline:
            if viewer.find(name=KIT_CONFIGURED) is not None and \
                    viewer.find(role="label", name=KIT_GENERATION) is not None:
                break
            time.sleep(0.5)
        self.screenshot(step)
        if viewer.find(name=KIT_CONFIGURED) is None:
            self.fail("viewer", "the Recovery Kit screen does not read %s" % KIT_CONFIGURED)
        if viewer.find(role="label", name=KIT_GENERATION) is None:
            self.fail("viewer", "the Recovery Kit screen does not show %s" % KIT_GENERATION)

    def close_recovery_kit(self):
        """The Recovery Kit screen's close button closes it; the camera's window goes back in front."""
        viewer = self.apps["viewer"]
        self.expect("viewer", "the Recovery Kit's close button", role="push button", name="Close Recovery Kit").press()
        deadline = time.monotonic() + STEP_TIMEOUT
        while viewer.find(role="push button", name="Close Recovery Kit") is not None and \
                time.monotonic() < deadline:
            time.sleep(0.25)
        if viewer.find(role="push button", name="Close Recovery Kit") is not None:
            self.fail("viewer", "the Recovery Kit screen stayed open when closed")
        self.instances.display.focus(self.window("camera"))

    def owner_sets_up_recovery_kit(self):
        """The owner creates the Recovery Kit from the account panel: Create Recovery Kit, then (this desktop
        has no authentication agent, so the system cannot confirm the user) the application's own question;
        the kit shows, the person ticks that it is saved and finishes, and the screen reads Configured."""
        viewer = self.apps["viewer"]
        self.open_recovery_kit()
        create = viewer.wait_for_enabled(STEP_TIMEOUT, role="push button", name="Create Recovery Kit")
        self.screenshot("recovery-kit-setup")
        if create is None:
            self.fail("viewer", "the Recovery Kit screen offers no enabled Create Recovery Kit")
        # The confirmation is asked of the application in front.
        self.instances.display.focus(self.window("viewer"))
        create.press()
        deadline = time.monotonic() + STEP_TIMEOUT
        saved = None
        while saved is None and time.monotonic() < deadline:
            question = viewer.find(role="push button", name="Continue securely")
            if question is not None and question.enabled():
                self.screenshot("recovery-kit-confirmation")
                question.press()
            saved = viewer.find(role="check box", name=KIT_SAVED)
            time.sleep(0.25)
        self.screenshot("recovery-kit-shown")
        if saved is None:
            self.fail("viewer", "creating the Recovery Kit showed no kit to save")
        if not saved.checked():
            saved.toggle()
        finish = viewer.wait_for_enabled(STEP_TIMEOUT, role="push button", name="Finish")
        if finish is None:
            self.fail("viewer", "ticking the kit saved offers no enabled Finish")
        finish.press()
        self.recovery_kit_configured("recovery-kit-configured")
        self.close_recovery_kit()

    def household_restarts(self):
        """The next day, as in two_instances.py: all three applications are closed as a person closes them,
        the local service stops and starts again on its kept state folder, and all three start again; the
        camera resumes Camera Mode, and the owner and the member come back to their shells (through the role
        question or pairing, as a start shows them)."""
        self.close(("member", "viewer", "camera"))
        self.instances.restart_service()
        restarted = time.monotonic()
        for profile in ("camera", "viewer", "member"):
            process = self.instances.restart_app(profile)
            app = accessibility.Application(process.pid, profile)
            self.apps[profile] = app
            app.find_root(STEP_TIMEOUT)
            self.instances.display.place(self.window(profile), *WINDOW_PLACES[profile])
        self.screenshot("next-day")
        self.reopen_camera_mode()
        for profile in ("viewer", "member"):
            self.back_in_shell(profile)
        self.timings["next_day_restart_to_shells_s"] = round(time.monotonic() - restarted, 3)
        self.screenshot("next-day-shells")

    def back_in_shell(self, profile):
        """A restarted viewer: the role question (Viewer) or pairing (its way out) on the way, then its shell,
        whose navigation offers Members."""
        app = self.apps[profile]
        deadline = time.monotonic() + STEP_TIMEOUT
        while time.monotonic() < deadline:
            for node in app.root.walk():
                try:
                    if node.role in NAVIGATION_ROLES and (node.name == "Members" or
                                                          node.name.startswith(("Members,", "Members "))):
                        return
                except Exception:  # noqa: BLE001 - a node that went away while the page changed
                    continue
            choice = app.find(role="push button", contains="Viewer. ")
            leave = app.find(role="push button", name="Cancel pairing")
            if choice is not None and choice.enabled():
                choice.press()
            elif leave is not None and leave.enabled():
                leave.press()
            time.sleep(0.5)
        self.fail(profile, "%s did not come back to its shell after the restart" % profile)

    def owner_finds_recovery_kit(self):
        """The Recovery Kit set up the day before still reads Configured, in its first generation."""
        self.open_recovery_kit()
        self.recovery_kit_configured("next-day-recovery-kit")
        self.close_recovery_kit()

    def owner_revokes_member(self):
        """The owner revokes the member household from Members: its Revoke, then the question's Revoke access.
        The page reports the access revoked and offers no Revoke for it any more."""
        viewer = self.apps["viewer"]
        self.open_destination("viewer", "Members")
        # The page is built anew as its refreshes land, so the button may be replaced as it is pressed.
        revoke = self.press_until_shown("viewer", "the member's Revoke", {"role": "push button", "name": "Revoke"},
                                        "the revocation question", {"role": "push button", "name": "Revoke access"})
        question = self.in_dialog("viewer", role="label", name="Revoke member access?")
        if question is None:
            self.fail("viewer", "Revoke did not ask \"Revoke member access?\"")
        self.screenshot("revoke-member-question")
        if not any(role == "label" and name.startswith(MEMBER_NAME + " (Account ID")
                   for role, name, _ in viewer.snapshot()):
            self.fail("viewer", "the revocation question does not name %s" % MEMBER_NAME)
        revoke.press()
        deadline = time.monotonic() + STEP_TIMEOUT
        while time.monotonic() < deadline:
            if viewer.find(role="label", name=MEMBER_REVOKED) is not None and \
                    viewer.find(role="push button", name="Revoke") is None:
                break
            time.sleep(0.5)
        self.screenshot("member-revoked")
        if viewer.find(role="label", name=MEMBER_REVOKED) is None:
            notice = viewer.find(role="label", contains="Member access")
            self.fail("viewer", "revoking the member did not report it revoked%s" %
                      (": " + notice.name if notice is not None else ""))
        if viewer.find(role="push button", name="Revoke") is not None:
            self.fail("viewer", "the Members page still offers Revoke after the member's access was revoked")

    def revoked_member_holds_no_grants(self):
        """After the revocation the member's card on the owner's Members page lists none of the cameras it
        held ("• Porch camera: Live view") and says it holds no grant any more."""
        viewer = self.apps["viewer"]
        deadline = time.monotonic() + STEP_TIMEOUT
        grants = self.member_grants()
        while time.monotonic() < deadline:
            grants = self.member_grants()
            if not grants and viewer.find(role="label", name=NO_GRANTS) is not None:
                break
            time.sleep(0.5)
        self.screenshot("revoked-member-card")
        if grants:
            self.fail("viewer", "the revoked member's card still lists its grants: %s" % grants)
        if viewer.find(role="label", name=NO_GRANTS) is None:
            self.fail("viewer", "the revoked member's card does not say: " + NO_GRANTS)

    def revoked_member_turns_to_its_own_space(self):
        """The revoked member's application turns to its own Space at its next look at the account (every
        30 s): its account control names its own Space, no banner or destination counts the revoked
        Space's alerts any more, and its Events page lists none of that Space's clips."""
        member = self.apps["member"]
        deadline = time.monotonic() + 2 * STEP_TIMEOUT
        while time.monotonic() < deadline and member.find(role="push button", name=MEMBER_SPACE) is None:
            time.sleep(1)
        self.screenshot("revoked-member-own-space")
        if member.find(role="push button", name=MEMBER_SPACE) is None:
            self.fail("member", "the revoked member's application did not turn to its own Space, %s" % MEMBER_SPACE)
        deadline = time.monotonic() + STEP_TIMEOUT
        counted = member.find(contains="foreground motion alert")
        while counted is not None and time.monotonic() < deadline:
            time.sleep(0.5)
            counted = member.find(contains="foreground motion alert")
        if counted is not None:
            self.fail("member", "in its own Space the revoked member still reads: " + counted.name)
        self.open_destination("member", "Events")
        deadline = time.monotonic() + STEP_TIMEOUT
        listed = self.clip_cards("member")
        while listed and time.monotonic() < deadline:
            time.sleep(0.5)
            listed = self.clip_cards("member")
        self.screenshot("revoked-member-events")
        if listed:
            self.fail("member", "in its own Space the revoked member's Events still lists %d clips of %s" %
                      (listed, two_instances.SPACE_NAME))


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
        run.owner_watches_space_camera(run.owner_sets_and_lifts_quality_ceiling)
        run.camera_serves_after_token_life(run.ceiling_ended_with_session)
        run.member_starts()
        run.owner_invites_member("first", talk=True)
        run.owner_allows_member_playback()
        run.owner_invites_member("second", talk=True)
        grants = run.owner_sees_member("members")
        run.member_talks_through_space_camera()
        run.camera_shares_clips()
        run.camera_tunes_motion()
        clips = run.plays_shared_clip("viewer")
        run.plays_shared_clip("member")
        run.owner_sets_up_recovery_kit()
        # The morning after: everything closed and started again over the service's kept state.
        run.household_restarts()
        next_day = time.monotonic()
        shown = run.owner_sees_member("next-day-members")
        if sorted(shown) != sorted(grants):
            run.fail("viewer", "after the restart the Members page lists %s's grants as %s, the day before as %s" %
                     (MEMBER_NAME, shown, grants))
        run.owner_finds_recovery_kit()
        run.plays_shared_clip("viewer", at_least=clips, step="next-day-viewer")
        run.owner_revokes_member()
        run.revoked_member_holds_no_grants()
        run.revoked_member_turns_to_its_own_space()
        run.timings["next_day_s"] = round(time.monotonic() - next_day, 3)
        run.check_alive()

    def close(run):
        run.close(run.instances.apps)
        run.timings["road_s"] = round(time.monotonic() - run.started, 3)

    return two_instances.run_road(lambda: Road(app, service, output), walk, close, output, timings)


if __name__ == "__main__":
    sys.exit(two_instances.main(run_once))
