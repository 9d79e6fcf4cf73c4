#!/usr/bin/python3
"""The roads' press of a control that opens a question (two_instances.Run.press_until_shown), on a fake
application whose page behaves as the account panel does: it draws itself anew as its loads come in, so the
control found by one walk of the tree may be gone when it is pressed, and a control still busy is disabled.
Run: road_presses_test.py (exit 0 passes)."""

import os
import sys
import time
import unittest
import unittest.mock

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import accessibility  # noqa: E402
import two_instances  # noqa: E402

ENTRY = {"role": "push button", "name": "Delete account permanently"}
BOX = {"role": "check box", "name": "I understand"}


class Control:
    def __init__(self, page, role, name, opens=False, enabled_at=0.0):
        self.page, self.role, self.name, self.opens, self.enabled_at = page, role, name, opens, enabled_at
        self.gone = False

    def enabled(self):
        return time.monotonic() >= self.enabled_at

    def press(self):
        self.page.presses += 1
        # A press on a control the page replaced, or on a disabled one, does nothing; nor does one while the
        # question is on its way (the panel holds its one question until it is answered).
        if self.opens and not self.gone and self.enabled() and self.page.answer_at is None:
            self.page.answer_at = time.monotonic() + self.page.answer_delay


class Page(accessibility.Application):
    """The entry as the walks find it: `stale` first copies that the page replaces as they are pressed, then
    one that opens the question `answer_delay` seconds after its press."""

    def __init__(self, stale=0, answer_delay=0.0, opens=True, busy_for=0.0):
        super().__init__(0, "viewer")
        self.presses, self.answer_at, self.answer_delay = 0, None, answer_delay
        enabled_at = time.monotonic() + busy_for
        self.entries = [Control(self, ENTRY["role"], ENTRY["name"], opens, enabled_at) for _ in range(stale + 1)]
        self.box = Control(self, BOX["role"], BOX["name"])

    def find(self, role=None, name=None, contains=None, text=None):
        if (role, name) == (ENTRY["role"], ENTRY["name"]):
            entry = self.entries[0]
            if len(self.entries) > 1:  # redrawn as it is pressed: this copy is gone by then
                entry.gone = True
                self.entries.pop(0)
            return entry
        if (role, name) == (BOX["role"], BOX["name"]):
            shown = self.answer_at is not None and time.monotonic() >= self.answer_at
            return self.box if shown else None
        return None

    def snapshot(self):
        return []


class PressUntilShown(unittest.TestCase):
    def press(self, page):
        run = two_instances.Run.__new__(two_instances.Run)
        run.apps = {"viewer": page}
        with unittest.mock.patch.object(two_instances, "STEP_TIMEOUT", 3), \
                unittest.mock.patch.object(two_instances, "PRESS_AGAIN_AFTER", 0.6):
            return run.press_until_shown("viewer", "the deletion entry", ENTRY, "the understanding box", BOX)

    def test_the_question_opens(self):
        # (case, the page, the presses made)
        cases = [
            ("pressed once", Page(), 1),
            ("the entry replaced as it is pressed", Page(stale=1), 2),
            ("the entry busy at first", Page(busy_for=0.7), 1),
            ("the answer slower than a press's wait", Page(answer_delay=0.9), 2),
        ]
        for name, page, presses in cases:
            with self.subTest(case=name):
                self.assertIs(self.press(page), page.box)
                self.assertEqual(page.presses, presses)

    def test_a_question_that_never_opens_fails_the_step(self):
        page = Page(opens=False)
        with self.assertRaisesRegex(two_instances.Failure, "viewer did not show the understanding box"):
            self.press(page)
        self.assertGreaterEqual(page.presses, 2)

    def test_an_entry_that_stays_busy_fails_the_step(self):
        page = Page(busy_for=60)
        with self.assertRaisesRegex(two_instances.Failure, "viewer offers no enabled the deletion entry"):
            self.press(page)
        self.assertEqual(page.presses, 0)


if __name__ == "__main__":
    unittest.main()
