#!/usr/bin/python3
"""The roads' cut-text check (x11_screen.Image.cut_edges) on pictures of labels: whole texts whose glyphs
reach their box's edge are not cut, texts their box cuts are.

The account id pictures are a QLabel of the theme's small label font (DejaVu Sans Bold, 12 px) on the
member card's colours, drawn under Xvfb at its size hint, as the household road captures the member
card's "Account ID" line, then the same label 3 pixels lower (its text centred, so cut above and below)
and 30 pixels narrower. The paragraph is a wrapped label of seven lines from a road's picture of the
Members page; the message is a live view's transient message on its rounded fill over the video, and the code
the pairing screen's six-digit code in its outlined box. The second look is the road's check of a finding against a second walk and picture of the
same window. Run: cut_text_check_test.py (exit 0 passes)."""

import os
import struct
import sys
import unittest
import unittest.mock
import zlib

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import two_instances  # noqa: E402
import x11_screen  # noqa: E402

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")


def read_png(name):
    """An 8-bit RGB PNG without filters, as Image.write_png writes it."""
    with open(os.path.join(FIXTURES, name), "rb") as source:
        data = source.read()
    at, packed, width, height = 8, b"", 0, 0
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            assert (depth, colour) == (8, 2), name
        elif kind == b"IDAT":
            packed += body
        at += 12 + length
    raw = zlib.decompress(packed)
    stride = width * 3 + 1
    assert all(raw[row * stride] == 0 for row in range(height)), name
    return x11_screen.Image(width, height, b"".join(raw[row * stride + 1:(row + 1) * stride] for row in range(height)))


class CutEdges(unittest.TestCase):
    def test_labels(self):
        # (picture, rows kept from its top, (left, width) of the columns kept, or None for all, the edges
        # found cut)
        cases = [
            # The descenders of "q", "g", "y", "p", "j" and the underscore reach the last row of a label
            # exactly as tall as its font.
            ("account-id-label.png", None, []),
            # Lowered, the line loses the descenders' lower rows; kept to its letters' bodies, all of them.
            ("account-id-label-lowered.png", None, ["bottom"]),
            ("account-id-label.png", 11, ["bottom"]),
            # Narrowed, the id runs out of its right side.
            ("account-id-label-narrowed.png", None, ["right"]),
            # Whole, or ending right under one line's descenders: not cut.
            ("wrapped-paragraph.png", None, []),
            ("wrapped-paragraph.png", 102, []),
            # Ending in the first descender row, or through the letters of the next line.
            ("wrapped-paragraph.png", 100, ["bottom"]),
            ("wrapped-paragraph.png", 98, ["bottom"]),
            ("wrapped-paragraph.png", 111, ["bottom"]),
            # A message on its own rounded fill over the black video: the video behind its corners is not
            # ink of a clipped line; the same line clipped at both sides is.
            ("rounded-message-over-video.png", None, []),
            ("rounded-message-over-video.png", (105, 300), ["right"]),
            # The comparison code in its outlined box: a frame along the whole edge is no cut.
            ("framed-comparison-code.png", None, []),
        ]
        for name, rows, expected in cases:
            with self.subTest(picture=name, rows=rows):
                image = read_png(name)
                if isinstance(rows, tuple):  # (left, width): the columns kept
                    image = image.crop(rows[0], 0, rows[1], image.height)
                elif rows is not None:
                    image = image.crop(0, 0, image.width, rows)
                self.assertEqual(image.cut_edges(), expected)


class SecondLook(unittest.TestCase):
    """A label found cut is looked at again: a page that moved between the walk of its tree and its picture
    shows whole in the second look and is dropped; a label cut in both looks, or gone from the second walk,
    stays found."""

    class Display:
        def __init__(self, picture):
            self.picture = picture

        def geometry(self, window):
            return 0, 0, self.picture.width, self.picture.height

        def capture(self, window):
            return self.picture

    def look(self, first, second, walked_again, named_again="Account ID"):
        run = two_instances.Run.__new__(two_instances.Run)
        place = (0, 0, first.width, first.height)
        run.instances = unittest.mock.Mock(display=self.Display(first))
        nodes = [("label", "Account ID", place)]
        findings = run.texts_cut("viewer", "window", first, nodes)
        self.assertEqual([what for what, _ in findings], ['viewer label "Account ID"'])
        run.instances.display.picture = second
        again = (0, 0, second.width, second.height)
        walk = [("label", named_again, again, again, False)] if walked_again else []
        with unittest.mock.patch.object(run, "text_nodes", return_value=walk), \
                unittest.mock.patch.object(two_instances.time, "sleep"):
            kept = run.still_cut("viewer", "window", findings, lambda walked: [node[:3] for node in walked], nodes)
        return [finding for _, finding in kept]

    def test_second_look(self):
        whole, lowered = read_png("account-id-label.png"), read_png("account-id-label-lowered.png")
        cut = 'viewer label "Account ID" is cut at its bottom edge (%dx%d)' % (lowered.width, lowered.height)
        # (what the second look shows, whether its walk still has the label, its text there, the findings kept)
        cases = [
            ("moved, then whole", whole, True, "Account ID", []),
            ("cut in both looks", lowered, True, "Account ID", [cut]),
            ("gone from the second walk", whole, False, "Account ID", [cut]),
            # The label's text changed between the first walk and its picture: the label now in its place
            # is judged by the second look.
            ("changed text, whole in the second look", whole, True, "Account ID 2", []),
            ("changed text, cut in the second look", lowered, True, "Account ID 2", [cut]),
        ]
        for name, second, walked_again, named_again, expected in cases:
            with self.subTest(case=name):
                self.assertEqual(self.look(lowered, second, walked_again, named_again), expected)


if __name__ == "__main__":
    unittest.main()
