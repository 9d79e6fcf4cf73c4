#!/usr/bin/python3
"""The roads' reading of the test camera's frame numbers (x11_screen.Image.frame_number) on pictures a road
took: the owner's live view of the Space camera at Full, its transient message and caption over the
picture, as read from the screen just before Snapshot was clicked, and that snapshot as the saved media
viewer shows it, reading the camera's pictures 2673 and 2678; a picture with no strip (a message over the
video of an unnumbered camera, the live picture without its lower part) reads none. Run: frame_number_check_test.py
(exit 0 passes)."""

import os
import sys
import unittest

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from cut_text_check_test import read_png  # noqa: E402


class FrameNumbers(unittest.TestCase):
    def test_pictures_a_road_took(self):
        self.assertEqual(read_png("numbered-live-picture.png").frame_number(), 2673)
        self.assertEqual(read_png("numbered-saved-snapshot.png").frame_number(), 2678)

    def test_no_strip(self):
        self.assertIsNone(read_png("rounded-message-over-video.png").frame_number())
        live = read_png("numbered-live-picture.png")
        self.assertIsNone(live.crop(0, 0, live.width, live.height // 2).frame_number())


if __name__ == "__main__":
    unittest.main()
