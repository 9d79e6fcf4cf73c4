#!/usr/bin/python3
"""A Space camera and its owner's viewer through what a home network does, in the run's own network
namespace, reusing the household road's steps: the owner's viewer pairs with the camera, creates a private
Space and enrolls the camera; Camera Mode waits for Space viewers, and from then on nobody touches the
camera's waiting again.

- A wide link with Full chosen: the owner watches, the camera's person allows remote camera controls, the
  owner chooses Full from Stream quality, and Camera Mode reads "Auto video · Full" within 60 s. The owner
  then clicks Snapshot twenty times in a row, the picture read from the screen at each click, and opens each
  snapshot from Events: each holds the camera's moment the screen showed at its click, within two of the
  camera's pictures (the test camera numbers its pictures).
- The server unreachable: an nft rule drops the control plane's port for two minutes while the camera waits
  alone. Meanwhile the owner's Watch card, its camera's readiness run out, says the server could not be
  reached (not "Check camera", nor that Camera Mode must wait for viewers), and a tap on it says so within
  a few seconds, opening nothing. Once the rule is lifted, the owner's next tap is served within one claim
  interval (25 s) and a margin.
- A privacy pause: in that view, the camera's person closes the privacy shutter; the owner's view reads
  "Camera paused for privacy"; the person presses "Resume camera" and the owner's view comes back by
  itself, the camera still waiting for Space viewers.
- A thin link: the loopback shaped to 1 Mbit/s (tc's token bucket); the owner watches for five minutes and
  the camera changes its profile at most twice meanwhile.
- A congested link: while the owner watches at the profile a viewer is admitted with, the loopback is shaped
  below what the test pattern sends at it; the camera steps down, and once the link is wide again it holds
  the lower profile (a path that lost is not offered the room to step back up for minutes).
- No media path: every UDP packet, and every TCP port but the control plane's and the relay's, dropped; the
  owner's view names the media connection, counts its attempts (2, 3) and keeps Retry connection in view;
  once the path is back, the picture comes back, by a reconnect already under way or by Retry connection.

Every step's visible texts are checked whole, as in two_instances.py. The timings file gives each figure.
Exit 0 passes, 77 skips, anything else fails.

  space_home_network_road.py --app <quillfence> --service <qf-control-plane-service> --output <folder>
                             [--timings <file>] [--service-port <port>]"""

import os
import re
import sys
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import instances  # noqa: E402
import space_household_road  # noqa: E402
import two_instances  # noqa: E402
from two_instances import STEP_TIMEOUT  # noqa: E402

CLAIM_INTERVAL = 25  # seconds between the waiting camera's checks for a new live session
SERVED_MARGIN = 10  # seconds past one claim interval for the session's setup and the media's first frame
SERVER_GONE_S = 120
# The owner's card, once its camera's ready lease has run out (a minute at most after the last heartbeat)
# and the Watch page's refresh has found the server gone, says why it cannot open; a tap says so within
# TAP_TOLD_S.
SERVER_GONE_CARD = "Server unreachable"
SERVER_OUT_OF_REACH = "The control-plane service could not be reached."
STALE_CARD_TEXTS = ("Check camera", "Camera Mode must enable Wait for Space viewers.")
CARD_TOLD_BY_S = SERVER_GONE_S - 15
TAP_TOLD_S = 5
FULL_BOUND = 60  # seconds from choosing Full on a wide link to the camera applying it
THIN_LINK = ("rate", "1mbit", "burst", "32kbit", "latency", "400ms")
THIN_WINDOW_S = 300
THIN_MOST_CHANGES = 2
# Below what the test pattern sends at Balanced, the profile a viewer is admitted with (about 100 kbit/s of
# video and the camera's audio beside it; Full takes about twice that).
CONGESTED_LINK = ("rate", "80kbit", "burst", "16kbit", "latency", "400ms")
CONGESTED_STEP_DOWN_BOUND = 60  # seconds from the link narrowing to the camera's step down
# The share of what the camera offered the congested link that the link must have dropped for a step down
# to be asked for (the shaped-path test's share).
CONGESTED_DROPPED_PERCENT = 8
# A step back up takes six healthy samples, five seconds apart, and 30 s since the last change: watched
# this long once the link is wide again, the camera would have stepped up by now.
WIDE_AGAIN_WATCH_S = 40
MEDIA_ATTEMPTS = 3  # the attempt the view must count up to while no media path comes up
MEDIA_ATTEMPTS_BOUND = 180
PAUSED_TITLE = "Camera paused for privacy"
CLOSE_SHUTTER = "Close privacy shutter"
RESUME_CAMERA = "Resume camera"
WAITING_ENDED = "Ready. Waiting starts only after you choose the action below."
MEDIA_PATH_ENDED = "The live media connection ended unexpectedly."
RETRY_CONNECTION = "Retry connection"
# The Space view's headlines while it looks for the camera.
VIEW_HEADLINES = ("Waiting for the camera", "Camera connection is offline", "Restoring live view",
                  "Creating a one-use live session", "Authorized", "Live session could not start",
                  "Server could not be reached", PAUSED_TITLE)
ATTEMPT = re.compile(r"Attempt (\d+)\.")
PROFILES = ("Saver", "Balanced", "Full")
TC_SENT = re.compile(r"Sent (\d+) bytes (\d+) pkt \(dropped (\d+), overlimits (\d+)")

OUTAGE_TABLE = "qf_road_server_gone"
NO_MEDIA_TABLE = "qf_road_no_media"


def outage_rules(port):
    """The control plane unreachable: its port's packets dropped both ways, established connections too."""
    return """table inet %s {
  chain output {
    type filter hook output priority 0; policy accept;
    tcp dport %d drop
    tcp sport %d drop
  }
}
""" % (OUTAGE_TABLE, port, port)


def no_media_rules(port, relay_port):
    """No media path: every UDP packet dropped (host and relayed candidates alike), and every TCP port but the
    control plane's and the relay's."""
    return """table inet %s {
  chain output {
    type filter hook output priority 0; policy accept;
    tcp dport { %d, %d } accept
    tcp sport { %d, %d } accept
    meta l4proto udp drop
    meta l4proto tcp drop
  }
}
""" % (NO_MEDIA_TABLE, port, relay_port, port, relay_port)


class Road(space_household_road.Road):
    def __init__(self, app, service, output):
        super().__init__(app, service, output)
        self.live_frame_at = None
        self.snapshot_moments = []
        # The test camera numbers its pictures, so a snapshot and the screen tell which moment they show.
        self.instances.app_extra_env["QF_TEST_CAMERA_FRAME_NUMBERS"] = "1"

    # Helpers -------------------------------------------------------------------------------------------

    def moving_video(self, surface, since, timing):
        super().moving_video(surface, since, timing)
        self.live_frame_at = since + self.timings[timing]

    def video_profile(self, node):
        """The profile the camera's Space video line names, None when it names none (or went away), and the
        node to read next time."""
        camera = self.apps["camera"]
        for _ in range(2):
            try:
                if node is not None and node.showing():
                    name = node.name
                    for profile in PROFILES:
                        if space_household_road.VIDEO_LINE + profile in name:
                            return profile, node
                    if space_household_road.VIDEO_LINE in name:
                        return None, node
            except Exception:  # noqa: BLE001 - a line rebuilt while it was read is looked up again
                pass
            node = camera.find(role="label", contains=space_household_road.VIDEO_LINE)
        return None, node

    def in_window(self, profile, node):
        """True when the node lies whole inside the profile's window."""
        wx, wy, width, height = self.instances.display.geometry(self.window(profile))
        x, y, node_width, node_height = node.extents()
        return x >= wx and y >= wy and x + node_width <= wx + width and y + node_height <= wy + height

    def labels_named(self, profile, name):
        """How many showing labels of the profile read `name`."""
        count = 0
        for node in self.apps[profile].root.walk():
            try:
                count += 1 if node.role == "label" and node.name == name else 0
            except Exception:  # noqa: BLE001 - a label that went away while it was read
                continue
        return count

    def still_waiting(self, step):
        """Camera Mode still waits for Space viewers, nobody having pressed its Wait again, and did not halt
        (asked while no viewer is live: a live one's button ends it and stops waiting)."""
        camera = self.apps["camera"]
        if camera.find(contains=space_household_road.WAITING_FAILED) is not None:
            self.fail("camera", "%s: the camera stopped waiting for Space viewers" % step)
        if camera.find(role="label", name=WAITING_ENDED) is not None:
            self.fail("camera", "%s: the camera's waiting for Space viewers ended" % step)
        self.expect("camera", "still waiting for Space viewers", role="push button",
                    name=two_instances.STOP_WAITING_FOR_VIEWERS)

    def space_viewers_status(self):
        """Camera Mode's Space viewers status line: the label under the block's title."""
        rows = self.apps["camera"].snapshot()
        for index, (role, name, _) in enumerate(rows):
            if role == "label" and name == "Space viewers":
                following = [row[1] for row in rows[index + 1:index + 4] if row[0] == "label"]
                return " / ".join(following)
        return ""

    def camera_waits(self):
        """Camera Mode waits for Space viewers: the last time anybody asks it to."""
        wait = self.apps["camera"].wait_for_enabled(STEP_TIMEOUT, role="push button",
                                                    name=two_instances.WAIT_FOR_SPACE_VIEWERS)
        if wait is None:
            self.fail("camera", "Camera Mode offers no enabled %s" % two_instances.WAIT_FOR_SPACE_VIEWERS)
        wait.press()
        self.expect("camera", "waiting for Space viewers", role="push button",
                    name=two_instances.STOP_WAITING_FOR_VIEWERS)
        self.screenshot("camera-waits-for-space-viewers")

    # Steps ---------------------------------------------------------------------------------------------

    def full_and_snapshots_on_wide_link(self):
        """The owner's first view: Full on a wide link, then twenty snapshots in a row, the screen read at
        each press."""
        self.full_on_wide_link()
        self.snapshot_moments = self.snapshots_at_presses()

    def full_on_wide_link(self):
        """In the owner's first view, admitted at the camera's own profile: the camera's person allows remote
        camera controls, the owner chooses Full, and Camera Mode applies it within FULL_BOUND seconds. The
        profiles it reads from the first frame on go to the timings."""
        live = self.live_frame_at
        node, profile, seen = None, None, []

        def look():
            nonlocal node, profile
            profile, node = self.video_profile(node)
            if profile is not None and (not seen or seen[-1][1] != profile):
                seen.append([round(time.monotonic() - live, 1), profile])

        look()
        self.switch("camera", space_household_road.REMOTE_CONTROLS)
        look()
        self.choose_stream_quality("Full")
        chosen = time.monotonic()
        self.timings["wide_link_live_to_full_chosen_s"] = round(chosen - live, 3)
        look()
        while time.monotonic() < chosen + FULL_BOUND and profile != "Full":
            time.sleep(0.25)
            look()
        if profile == "Full":
            self.timings["wide_link_full_chosen_to_full_s"] = round(max(0.0, seen[-1][0] - (chosen - live)), 3)
            self.timings["wide_link_live_to_full_s"] = seen[-1][0]
        self.timings["wide_link_profiles"] = seen
        self.screenshot("wide-link-full")
        if profile != "Full":
            self.fail("camera", "Camera Mode did not apply Full within %d s of the owner choosing it on a wide "
                      "link (it read %s)" % (FULL_BOUND, seen or "no profile"))

    def server_gone_and_back(self):
        """The control plane unreachable for SERVER_GONE_S seconds while the camera waits alone; it keeps
        waiting, and once the server answers again the owner's next tap is served within one claim interval
        (and a margin), the camera untouched."""
        port = instances.SERVICE_PORT
        self.instances.display.focus(self.window("camera"))
        self.instances.network("nft", "-f", "-", stdin=outage_rules(port))
        gone = time.monotonic()
        shown = False
        self.owner_card_while_server_gone(gone)
        while time.monotonic() < gone + SERVER_GONE_S:
            if not shown and time.monotonic() > gone + SERVER_GONE_S / 2:
                self.screenshot("server-unreachable")  # the camera says why its checks fail meanwhile
                shown = True
            time.sleep(1)
        self.instances.network("nft", "delete", "table", "inet", OUTAGE_TABLE)
        back = time.monotonic()
        self.still_waiting("with the server unreachable for %d s" % SERVER_GONE_S)
        self.screenshot("server-back")
        self.open_space_camera("server_back_open_to_live_frame_s", self.privacy_pause_and_resume_after(back))

    def owner_card_while_server_gone(self, gone):
        """While the server is gone: the owner's Watch card comes to say that the server could not be reached
        (its badge and its reason, and nothing that blames the camera), and a tap on it says so in the
        shell's message within TAP_TOLD_S, opening no live view. The camera's window has the focus again
        afterwards."""
        viewer = self.apps["viewer"]
        card, name = None, ""
        while time.monotonic() < gone + CARD_TOLD_BY_S:
            card = viewer.find(role="frame", contains=two_instances.SPACE_CAMERA_CARD)
            try:
                name = card.name if card is not None else ""
            except Exception:  # noqa: BLE001 - a card rebuilt while it was read is looked up again
                name = ""
            if SERVER_GONE_CARD in name and SERVER_OUT_OF_REACH in name:
                break
            time.sleep(1)
        self.timings["server_gone_to_card_told_s"] = round(time.monotonic() - gone, 3)
        self.screenshot("server-gone-owner-card")
        if SERVER_GONE_CARD not in name or SERVER_OUT_OF_REACH not in name:
            self.fail("viewer", "%d s into the outage the owner's card never said %r (it reads %r)" %
                      (CARD_TOLD_BY_S, SERVER_OUT_OF_REACH, name))
        blamed = [text for text in STALE_CARD_TEXTS if text in name or viewer.find(role="label", name=text)]
        if blamed:
            self.fail("viewer", "with the server gone the owner's card still reads %s" % blamed)
        # The card's own reason line reads the text too: the tap's answer is one more label of it.
        before = self.labels_named("viewer", SERVER_OUT_OF_REACH)
        self.click_node("viewer", card)
        tapped = time.monotonic()
        told = None
        while told is None and time.monotonic() < tapped + TAP_TOLD_S:
            if self.labels_named("viewer", SERVER_OUT_OF_REACH) > before:
                told = time.monotonic() - tapped
            time.sleep(0.25)
        if told is not None:
            self.timings["server_gone_tap_to_told_s"] = round(told, 3)
        self.screenshot("server-gone-owner-tap")
        self.instances.display.focus(self.window("camera"))
        if told is None:
            self.fail("viewer", "a tap on the owner's card with the server gone said nothing within %d s" % TAP_TOLD_S)
        if viewer.find(role="label", name=two_instances.DURABLE_ROUTE_SUBTITLE) is not None:
            self.fail("viewer", "a tap on the owner's card with the server gone opened a live view")

    def privacy_pause_and_resume_after(self, back):
        def while_live():
            served = self.live_frame_at - back
            self.timings["server_back_to_live_frame_s"] = round(served, 3)
            tapped = self.timings["server_back_open_to_live_frame_s"]
            if tapped > CLAIM_INTERVAL + SERVED_MARGIN:
                self.fail("viewer", "after the server came back the owner's tap took %.1f s to its first frame, "
                          "more than one claim interval (%d s) and %d s" % (tapped, CLAIM_INTERVAL, SERVED_MARGIN))
            self.privacy_pause_and_resume()
        return while_live

    def privacy_pause_and_resume(self):
        """While the owner watches, the camera's person closes the privacy shutter: the owner's view says the
        camera is paused for privacy. "Resume camera": the owner's view comes back by itself, the camera
        still waiting for Space viewers without its Wait pressed again."""
        viewer = self.apps["viewer"]
        self.expect("camera", "the privacy shutter", role="push button", name=CLOSE_SHUTTER).press()
        closed = time.monotonic()
        told = viewer.wait_for(STEP_TIMEOUT, "the privacy pause", role="label", name=PAUSED_TITLE)
        if told is not None:
            self.timings["shutter_closed_to_viewer_told_s"] = round(time.monotonic() - closed, 3)
        self.screenshot("privacy-paused")
        if told is None:
            title = viewer.find(role="label", name=two_instances.LIVE_PHASE_TITLES) or \
                viewer.find(role="label", contains="Camera connection")
            self.fail("viewer", "the owner's view never read %s after the camera closed its shutter%s" %
                      (PAUSED_TITLE, " (it reads %s)" % title.name if title is not None else ""))
        resume = self.apps["camera"].wait_for_enabled(STEP_TIMEOUT, role="push button", name=RESUME_CAMERA)
        if resume is None:
            self.fail("camera", "the paused camera offers no enabled %s" % RESUME_CAMERA)
        resume.press()
        resumed = time.monotonic()
        surface = viewer.wait_for(CLAIM_INTERVAL + STEP_TIMEOUT, "live video again", contains="Live video from ")
        if surface is None:
            self.fail("viewer", "the owner's view did not come back by itself after the camera resumed")
        self.moving_video(surface, resumed, "resumed_to_live_frame_s")
        self.screenshot("privacy-resumed")

    def thin_link(self):
        """The loopback shaped to 1 Mbit/s: the owner opens the camera and watches for THIN_WINDOW_S seconds
        from its first applied profile, over which the camera changes its profile at most THIN_MOST_CHANGES
        times. Every packet on the loopback, both ways, passes its one queue once: the camera's media to
        the viewer (direct host candidates), the viewer's reports back and the control plane's requests."""
        self.still_waiting("after the privacy pause")
        self.instances.network("tc", "qdisc", "add", "dev", "lo", "root", "tbf", *THIN_LINK)
        self.open_space_camera("thin_link_open_to_live_frame_s", self.count_profile_changes)
        stats = self.instances.network("tc", "-s", "qdisc", "show", "dev", "lo")
        self.instances.network("tc", "qdisc", "del", "dev", "lo", "root")
        sent = TC_SENT.search(stats)
        if sent is not None:
            self.timings["thin_link_queue"] = {"bytes": int(sent.group(1)), "packets": int(sent.group(2)),
                                               "dropped": int(sent.group(3)), "overlimits": int(sent.group(4))}

    def count_profile_changes(self):
        camera = self.apps["camera"]
        node, first, changes = None, None, []
        deadline = time.monotonic() + STEP_TIMEOUT
        while first is None and time.monotonic() < deadline:
            profile, node = self.video_profile(node)
            if profile is not None:
                first = (profile, time.monotonic())
            time.sleep(0.25)
        if first is None:
            line = camera.find(role="label", contains=space_household_road.VIDEO_LINE)
            self.fail("camera", "Camera Mode applied no profile on the thin link (it reads %s)" %
                      (line.name if line is not None else "nothing"))
        current, started = first
        while time.monotonic() < started + THIN_WINDOW_S:
            self.instances.display.focus(self.window("camera"))
            profile, node = self.video_profile(node)
            if profile is not None and profile != current:
                changes.append([round(time.monotonic() - started, 1), profile])
                current = profile
            time.sleep(0.5)
        self.timings["thin_link_first_profile"] = first[0]
        self.timings["thin_link_profile_changes"] = changes
        self.timings["thin_link_profile_changes_per_5min"] = len(changes)
        self.screenshot("thin-link-watched")
        if len(changes) > THIN_MOST_CHANGES:
            self.fail("camera", "on a 1 Mbit/s link the camera changed its profile %d times in %d s (from %s: %s)" %
                      (len(changes), THIN_WINDOW_S, first[0], changes))

    def congested_link(self):
        """The owner opens the camera on the wide link; at its first applied profile the loopback is shaped
        below what the picture takes at that profile (Balanced, the admission's), so every packet both ways
        queues behind the video: the camera steps down within CONGESTED_STEP_DOWN_BOUND seconds. The link
        is then wide again, and for WIDE_AGAIN_WATCH_S seconds the camera holds the lower profile. A camera
        that sent less than the link takes (the link dropped under CONGESTED_DROPPED_PERCENT of it) keeps
        its profile, which is right there."""
        self.still_waiting("before the congested link")
        self.open_space_camera("congested_link_open_to_live_frame_s", self.step_down_and_hold)

    def step_down_and_hold(self):
        node, seen = None, []
        deadline = time.monotonic() + STEP_TIMEOUT
        profile = None
        while profile is None and time.monotonic() < deadline:
            profile, node = self.video_profile(node)
            if profile is None:
                time.sleep(0.25)
        if profile is None:
            self.fail("camera", "Camera Mode applied no profile before the link was congested")
        admitted = profile
        self.instances.network("tc", "qdisc", "add", "dev", "lo", "root", "tbf", *CONGESTED_LINK)
        narrowed = time.monotonic()
        try:
            stepped = self.watch_profiles(node, admitted, seen, narrowed, CONGESTED_STEP_DOWN_BOUND, stop_below=True)
        finally:
            stats = self.instances.network("tc", "-s", "qdisc", "show", "dev", "lo")
            self.instances.network("tc", "qdisc", "del", "dev", "lo", "root")
        widened = time.monotonic()
        sent = TC_SENT.search(stats)
        if sent is not None:
            self.timings["congested_link_queue"] = {"bytes": int(sent.group(1)), "packets": int(sent.group(2)),
                                                    "dropped": int(sent.group(3))}
        self.timings["congested_link_admitted_profile"] = admitted
        if stepped is None:
            self.timings["congested_link_profiles"] = seen
            self.screenshot("congested-link")
            # A camera on a machine too busy to encode what the profile asks may send less than the link
            # takes: the link drops nothing then, and keeping the profile is right.
            dropped = int(sent.group(3)) if sent is not None else None
            passed = int(sent.group(2)) if sent is not None else 0
            if dropped is not None and dropped * 100 < (passed + dropped) * CONGESTED_DROPPED_PERCENT:
                self.timings["congested_link_carried_what_was_sent"] = True
                return
            self.fail("camera", "on a link below what %s takes the camera did not step down within %d s (it read %s; "
                      "the link passed %d packets and dropped %s)" %
                      (admitted, CONGESTED_STEP_DOWN_BOUND, seen or admitted, passed, dropped))
        self.timings["congested_link_narrowed_to_step_down_s"] = round(stepped - narrowed, 3)
        step_down = len(seen) - 1
        self.watch_profiles(node, seen[-1][1], seen, narrowed, widened - narrowed + WIDE_AGAIN_WATCH_S)
        self.timings["congested_link_profiles"] = seen
        self.screenshot("congested-link-wide-again")
        lowest = PROFILES.index(seen[step_down][1])
        for _, later in seen[step_down + 1:]:
            lowest = min(lowest, PROFILES.index(later))
            if PROFILES.index(later) > lowest:
                self.fail("camera", "once the congested link was wide again the camera stepped back up within %d s "
                          "(from %s: %s)" % (WIDE_AGAIN_WATCH_S, admitted, seen))

    def watch_profiles(self, node, current, seen, since, seconds, stop_below=False):
        """Reads Camera Mode's video line for `seconds` from `since`, noting each profile it changes to in
        `seen` ([seconds from since, profile]); with `stop_below`, returns at the first profile below
        `current`, the time it was read (None when none came)."""
        first = PROFILES.index(current)
        while time.monotonic() < since + seconds:
            profile, node = self.video_profile(node)
            if profile is not None and profile != (seen[-1][1] if seen else current):
                seen.append([round(time.monotonic() - since, 1), profile])
                if stop_below and PROFILES.index(profile) < first:
                    return time.monotonic()
            time.sleep(0.25)
        return None

    def no_media_path(self):
        """UDP and every TCP port but the control plane's and the relay's dropped: the owner's view names the
        media connection, counts its attempts up to MEDIA_ATTEMPTS, and keeps Retry connection in view in its
        window; once the path is back, the picture comes back, by a reconnect already under way or by Retry
        connection."""
        viewer = self.apps["viewer"]
        relay_port = int(self.instances.turn[0].rsplit(":", 1)[1])
        self.still_waiting("before no media path")
        self.instances.network("nft", "-f", "-", stdin=no_media_rules(instances.SERVICE_PORT, relay_port))
        self.tap_space_camera()
        tapped = time.monotonic()
        seen, named, retry_shown, trace = [], False, False, []
        while time.monotonic() < tapped + MEDIA_ATTEMPTS_BOUND and \
                not (named and retry_shown and seen and seen[-1] >= MEDIA_ATTEMPTS):
            self.instances.display.focus(self.window("camera"))
            message = viewer.find(role="label", contains="Attempt ")
            try:
                text = message.name if message is not None else ""
            except Exception:  # noqa: BLE001 - a message replaced while it was read
                text = ""
            attempt = ATTEMPT.search(text)
            headline = viewer.find(role="label", name=VIEW_HEADLINES)
            try:
                shown = (headline.name if headline is not None else "", text, self.space_viewers_status())
            except Exception:  # noqa: BLE001 - a headline replaced while it was read
                shown = None
            if shown is not None and (not trace or trace[-1][1:] != list(shown)):
                trace.append([round(time.monotonic() - tapped, 1)] + list(shown))
            if attempt is not None and MEDIA_PATH_ENDED in text:
                named = True
                number = int(attempt.group(1))
                if not seen or seen[-1] != number:
                    seen.append(number)
                    self.timings.setdefault("no_media_attempt_%d_s" % number, round(time.monotonic() - tapped, 3))
                retry = viewer.find(role="push button", name=RETRY_CONNECTION)
                try:
                    retry_shown = retry_shown or (retry is not None and self.in_window("viewer", retry))
                except Exception:  # noqa: BLE001 - a button replaced while it was measured
                    pass
            time.sleep(0.5)
        self.timings["no_media_attempts_seen"] = seen
        self.timings["no_media_trace"] = trace
        self.screenshot("no-media-path")
        if not named:
            title = viewer.find(role="label", name=two_instances.LIVE_PHASE_TITLES)
            self.fail("viewer", "with no media path the owner's view never said the media connection ended%s" %
                      (" (it reads %s)" % title.name if title is not None else ""))
        if not seen or seen[-1] < MEDIA_ATTEMPTS or seen != sorted(seen):
            self.fail("viewer", "with no media path the owner's view counted its attempts %s in %d s, not on to %d" %
                      (seen, MEDIA_ATTEMPTS_BOUND, MEDIA_ATTEMPTS))
        if not retry_shown:
            self.fail("viewer", "with no media path the owner's view kept no %s in its window" % RETRY_CONNECTION)
        self.instances.network("nft", "delete", "table", "inet", NO_MEDIA_TABLE)
        path_back = time.monotonic()
        # A reconnect already under way when the path came back may bring the picture back by itself;
        # otherwise the view offers Retry connection, and that brings it back.
        surface, retry = None, None
        while surface is None and retry is None and time.monotonic() < path_back + STEP_TIMEOUT:
            surface = viewer.find(contains="Live video from ")
            if surface is None:
                retry = viewer.wait_for_enabled(1, role="push button", name=RETRY_CONNECTION)
        self.timings["media_path_back_by_itself"] = surface is not None
        if surface is None:
            if retry is None:
                self.fail("viewer",
                          "once the media path is back the owner's view neither came back nor offered an enabled %s" %
                          RETRY_CONNECTION)
            retry = self.scrolled_into_view("viewer", retry, over_node=True, role="push button", name=RETRY_CONNECTION)
            retry.press()
            surface = viewer.wait_for(CLAIM_INTERVAL + STEP_TIMEOUT, "live video again", contains="Live video from ")
        if surface is None:
            self.fail("viewer", "Retry connection did not bring the picture back once the media path was back")
        self.moving_video(surface, path_back, "media_path_back_to_live_frame_s")
        self.viewer_leaves_live_view()
        self.still_waiting("after no media path")

    def tap_space_camera(self):
        """The owner taps the Space camera's card on Watch until its live view opens."""
        viewer = self.apps["viewer"]
        deadline = time.monotonic() + STEP_TIMEOUT
        route = None
        while route is None and time.monotonic() < deadline:
            card = viewer.wait_for(STEP_TIMEOUT, "the Space camera", role="frame",
                                   contains=two_instances.SPACE_CAMERA_CARD)
            if card is None:
                self.fail("viewer", "the viewer's Watch page no longer shows the Space camera")
            self.click_node("viewer", card)
            route = viewer.wait_for(8, "the Space camera's live view", role="label",
                                    name=two_instances.DURABLE_ROUTE_SUBTITLE)
        if route is None:
            self.fail("viewer", "opening the Space camera from Watch opened no live view")
        self.instances.display.focus(self.window("camera"))


def run_once(app, service, output, timings=None):
    """One whole run; returns 0 (passed), SKIP or 1, having printed what happened."""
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
        run.camera_waits()
        run.open_space_camera("space_open_to_live_frame_s", run.full_and_snapshots_on_wide_link)
        run.snapshots_keep_the_moment_on_screen(run.snapshot_moments)
        for step in os.environ.get("QF_DEBUG_STEPS",
                                   "server_gone_and_back thin_link congested_link no_media_path").split():
            getattr(run, step)()
        run.check_alive()

    def close(run):
        run.close(run.instances.apps)
        run.timings["road_s"] = round(time.monotonic() - run.started, 3)

    return two_instances.run_road(lambda: Road(app, service, output), walk, close, output, timings)


if __name__ == "__main__":
    sys.exit(two_instances.main(run_once))
