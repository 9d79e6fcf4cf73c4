"""Whether the road's screens draw each control's icon. The application names its icons only on its widgets,
which assistive technology does not hear (and should not: a screen reader would speak them), so the check
reads the screenshots: the icon's glyph, rendered here from the installed icon font through FreeType at the
size the control draws it, must be found in the control's part of the picture, in any colour, on any
background, within a pixel of every stroke.

The font is the package's own file (the one the application builds in) and each icon's code point comes from
the package's name table, so a control drawing another icon than the one its screen gives, or none, fails."""

import ctypes
import ctypes.util
import fnmatch
import os
import re
import subprocess
import time

import x11_screen

FONT_PACKAGE_FILE = "/usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf"
CODE_POINT_TABLE = "/usr/share/fonts-material-design-icons-iconfont/scss/_variables.scss"
FONT_FAMILY = "Material Icons"

# The on-screen controls the road meets, by role and spoken name (a shell pattern): the icon their screen gives
# (the font's name), the pixel size they draw it at, and where it sits: "in" the control, "left" of it (a title's
# icon before it) or "above" it (a page's icon over its title).
CONTROLS = {
    # The shell's navigation.
    ("push button", "Glimboard"): ("grid_view", 24, "in"),
    ("push button", "Devices"): ("devices", 24, "in"),
    ("push button", "Settings"): ("settings", 24, "in"),
    # Pairing.
    ("push button", "Copy pairing key"): ("content_copy", 18, "in"),
    ("push button", "Paste pairing code"): ("content_paste", 20, "in"),
    ("push button", "Codes match — confirm"): ("check", 18, "in"),
    ("push button", "Check for the other device"): ("sync", 18, "in"),
    # The remote enrollment's approvals, on the owner's and on the camera's side.
    ("push button", "Enroll in my Space"): ("verified_user", 18, "in"),
    ("push button", "Verify server and save"): ("lock", 18, "in"),
    # Watch: the paired camera's card and the Space camera's card with its play button.
    ("frame", "*, protected link ready*"): ("shield", 48, "in"),
    ("frame", "*, authorized Space camera*"): ("camera_outdoor", 48, "in"),
    ("push button", "Open * live view"): ("play_arrow", 24, "in"),
    ("push button", "Add camera"): ("add", 18, "in"),
    # The live view.
    ("push button", "Close live view"): ("arrow_back", 22, "in"),
    ("push button", "Full screen"): ("fullscreen", 18, "in"),
    ("push button", "End live view"): ("call_end", 18, "in"),
    ("check box", "Record"): ("fiber_manual_record", 19, "in"),
    ("check box", "Snapshot"): ("photo_camera", 19, "in"),
    ("check box", "Zoom in"): ("zoom_in", 19, "in"),
    # The account panel: its header's icon left of its title, its close button, the Recovery Kit entry.
    ("label", "Private Space"): ("home_work", 24, "left"),
    ("label", "Account and Space"): ("person", 24, "left"),
    ("push button", "Close account and Space"): ("close", 22, "in"),
    ("push button", "Manage Recovery Kit"): ("admin_panel_settings", 18, "in"),
    # The clean-up gate: the icon of its mode over the title, and its buttons.
    ("label", "Deletion status needs confirmation"): ("policy", 48, "above"),
    ("push button", "Check deletion status"): ("refresh", 18, "in"),
    ("push button", "Keep account"): ("undo", 18, "in", "window"),  # the deletion dialog's own is text only
    ("push button", "Re-confirm deletion"): ("delete_forever", 18, "in"),
}

# Where a glyph may stand: at most this share of its core's size is wrong in its masks.
MATCH_LIMIT = 0.1
# A glyph is shown when its shading, there, differs by at most this share of its weight. The same glyph
# drawn by the application scores well under it; another glyph, or text, well over.
SHADE_LIMIT = 0.35
# Coverage (of 255) that makes a glyph's pixel part of its core.
CORE_COVERAGE = 96
# The clear frame around a glyph, in pixels.
FRAME = 3
# The strengths at which a crop's ink is read: distances from its background colour, in the strongest channel.
INK_LEVELS = (40, 70, 110, 160, 210)


class _Bitmap(ctypes.Structure):
    _fields_ = [("rows", ctypes.c_uint), ("width", ctypes.c_uint), ("pitch", ctypes.c_int),
                ("buffer", ctypes.POINTER(ctypes.c_ubyte)), ("num_grays", ctypes.c_ushort),
                ("pixel_mode", ctypes.c_ubyte), ("palette_mode", ctypes.c_ubyte), ("palette", ctypes.c_void_p)]


class _GlyphSlot(ctypes.Structure):
    """FreeType's glyph slot, as far as its rendered bitmap."""
    _fields_ = [("library", ctypes.c_void_p), ("face", ctypes.c_void_p), ("next", ctypes.c_void_p),
                ("glyph_index", ctypes.c_uint), ("generic", ctypes.c_void_p * 2), ("metrics", ctypes.c_long * 8),
                ("linear_hori_advance", ctypes.c_long), ("linear_vert_advance", ctypes.c_long),
                ("advance", ctypes.c_long * 2), ("format", ctypes.c_int), ("bitmap", _Bitmap),
                ("bitmap_left", ctypes.c_int), ("bitmap_top", ctypes.c_int)]


class _Face(ctypes.Structure):
    """FreeType's face record, as far as its glyph slot."""
    _fields_ = [("num_faces", ctypes.c_long), ("face_index", ctypes.c_long), ("face_flags", ctypes.c_long),
                ("style_flags", ctypes.c_long), ("num_glyphs", ctypes.c_long), ("family_name", ctypes.c_char_p),
                ("style_name", ctypes.c_char_p), ("num_fixed_sizes", ctypes.c_int),
                ("available_sizes", ctypes.c_void_p), ("num_charmaps", ctypes.c_int), ("charmaps", ctypes.c_void_p),
                ("generic", ctypes.c_void_p * 2), ("bbox", ctypes.c_long * 4), ("units_per_em", ctypes.c_ushort),
                ("ascender", ctypes.c_short), ("descender", ctypes.c_short), ("height", ctypes.c_short),
                ("max_advance_width", ctypes.c_short), ("max_advance_height", ctypes.c_short),
                ("underline_position", ctypes.c_short), ("underline_thickness", ctypes.c_short),
                ("glyph", ctypes.POINTER(_GlyphSlot))]


_LOAD_NO_HINTING = 0x2
_LOAD_RENDER = 0x4


def font_file():
    """The installed icon font: where fontconfig finds its family, else the package's path."""
    try:
        found = subprocess.run(["fc-match", "-f", "%{file}", FONT_FAMILY], capture_output=True, timeout=15,
                               check=False).stdout.decode().strip()
    except (OSError, subprocess.TimeoutExpired):
        found = ""
    if found.endswith("MaterialIcons-Regular.ttf") and os.path.isfile(found):
        return found
    if os.path.isfile(FONT_PACKAGE_FILE):
        return FONT_PACKAGE_FILE
    raise RuntimeError("the icon font is not installed (scripts/setup installs it)")


def code_points(table=CODE_POINT_TABLE):
    """The package's name table: `"delete_forever": e92b,` per line."""
    entries = {}
    with open(table) as source:
        for line in source:
            match = re.fullmatch(r'\s*"([a-z0-9_]+)": ([0-9a-f]+),?\s*', line)
            if match:
                entries[match.group(1)] = int(match.group(2), 16)
    if len(entries) < 1000:
        raise RuntimeError("%s holds only %d icon code points" % (table, len(entries)))
    return entries


class Glyphs:
    """Icon glyphs rendered by FreeType as ink masks: one Python integer per row, bit x for column x."""

    def __init__(self):
        self._freetype = ctypes.CDLL(ctypes.util.find_library("freetype") or "libfreetype.so.6")
        self._freetype.FT_New_Face.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_long, ctypes.c_void_p]
        self._freetype.FT_Set_Pixel_Sizes.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_uint]
        self._freetype.FT_Load_Char.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int32]
        self._library = ctypes.c_void_p()
        if self._freetype.FT_Init_FreeType(ctypes.byref(self._library)):
            raise RuntimeError("FreeType did not start")
        self._face = ctypes.POINTER(_Face)()
        if self._freetype.FT_New_Face(self._library, font_file().encode(), 0, ctypes.byref(self._face)):
            raise RuntimeError("FreeType could not open the icon font")
        self._code_points = code_points()
        self._cache = {}

    def mask(self, name, size):
        """The glyph as drawn at `size` pixels (a Glyph)."""
        key = (name, size)
        if key not in self._cache:
            if name not in self._code_points:
                raise KeyError("the icon font has no icon named %r" % name)
            if self._freetype.FT_Set_Pixel_Sizes(self._face, 0, size) or \
                    self._freetype.FT_Load_Char(self._face, self._code_points[name], _LOAD_RENDER | _LOAD_NO_HINTING):
                raise RuntimeError("FreeType could not render %r" % name)
            bitmap = self._face.contents.glyph.contents.bitmap
            coverage = [[bitmap.buffer[y * bitmap.pitch + x] for x in range(bitmap.width)] for y in range(bitmap.rows)]
            self._cache[key] = Glyph(coverage)
        return self._cache[key]


class Glyph:
    """A rendered glyph on a box wider than its drawing by FRAME pixels on every side (an icon stands apart
    from the text beside it, where a letter's look-alike in a word has neighbours): its coverage (0 to 255)
    per pixel, and as row masks (bit x for column x) its `core`, where it covers most of a pixel (drawn there
    whatever its sub-pixel place), and its `clear` part, not within a pixel of it (no ink there); the
    pixels between are its antialiased edge, which may go either way."""

    def __init__(self, coverage):
        columns = len(coverage[0]) if coverage else 0
        blank = [[0] * (columns + 2 * FRAME) for _ in range(FRAME)]
        self.coverage = blank + [[0] * FRAME + row + [0] * FRAME for row in coverage] + \
            [list(row) for row in blank]
        self.width, self.height = columns + 2 * FRAME, len(self.coverage)

        def mask(least):
            return [sum(1 << x for x, value in enumerate(row) if value >= least) for row in self.coverage]

        self.core = mask(CORE_COVERAGE)
        box = (1 << self.width) - 1
        self.clear = [~row & box for row in _dilate(mask(1))]
        self.core_size = sum(bin(row).count("1") for row in self.core)
        self.weight = sum(sum(row) for row in self.coverage) / 255


def _dilate(rows):
    """Each row's ink grown by one pixel in every direction."""
    wide = [row | (row << 1) | (row >> 1) for row in rows]
    return [wide[y] | (wide[y - 1] if y else 0) | (wide[y + 1] if y + 1 < len(wide) else 0)
            for y in range(len(wide))]


class _Ink:
    """A crop's drawing: each pixel's distance from the crop's background colour (in its strongest channel),
    and row masks of the pixels at least each of INK_LEVELS from it. An icon in any colour is whole and
    alone at some level: its strokes' cores reach it and its surroundings do not; a flat fill is all ink or
    none."""

    def __init__(self, image):
        rgb = image.rgb
        self.width = image.width
        self.contrast = x11_screen.distances(rgb, x11_screen.most_common_colour(rgb))
        strongest = max(self.contrast, default=0)
        drawn = bytes(self.contrast)  # each distance fits a byte
        self.levels = []
        for level in INK_LEVELS:
            if level > strongest:
                break
            # A row's mask: bit x set where the pixel at x reaches the level, read as a binary number whose
            # last digit is x = 0.
            digits = bytes(ord("1") if value >= level else ord("0") for value in range(256))
            self.levels.append([int(drawn[y * image.width:(y + 1) * image.width].translate(digits)[::-1] or b"0", 2)
                                for y in range(image.height)])

    def shade_mismatch(self, glyph, left, top):
        """How far the drawing in the glyph's box at (left, top), scaled to its strongest stroke, differs
        from the glyph's coverage, over the glyph's weight: small for the glyph itself at another sub-pixel
        place, large for text or another glyph that passed the masks."""
        strength = max(self.contrast[(top + y) * self.width + left + x]
                       for y in range(glyph.height) for x in range(glyph.width) if glyph.core[y] >> x & 1)
        if not strength:
            return float("inf")
        difference = 0.0
        for y in range(glyph.height):
            at = (top + y) * self.width + left
            for x, value in enumerate(glyph.coverage[y]):
                difference += abs(min(1.0, self.contrast[at + x] / strength) - value / 255)
        return difference / glyph.weight


def best_match(image, glyph):
    """The lowest mismatch of the glyph anywhere in the image: where its core has ink and its clear part none
    at some ink level (with at most MATCH_LIMIT of its core's size wrong), the mismatch of its shading there.
    0 is the glyph as drawn; text, a fill or another glyph scores above SHADE_LIMIT, or nowhere (inf)."""
    if not glyph.core_size or image.width < glyph.width or image.height < glyph.height:
        return float("inf")
    ink = _Ink(image)
    box = (1 << glyph.width) - 1
    budget = MATCH_LIMIT * glyph.core_size
    best = float("inf")
    tried = set()
    for rows in ink.levels:
        for top in range(image.height - glyph.height + 1):
            for left in range(image.width - glyph.width + 1):
                wrong = 0
                for y in range(glyph.height):
                    drawn = rows[top + y] >> left
                    wrong += (glyph.core[y] & ~drawn).bit_count() + (glyph.clear[y] & drawn & box).bit_count()
                    if wrong > budget:
                        break
                if wrong <= budget and (left, top) not in tried:
                    tried.add((left, top))
                    best = min(best, ink.shade_mismatch(glyph, left, top))
                    if best <= SHADE_LIMIT / 4:
                        return best  # plainly the glyph
    return best


class IconCheck:
    """Checks the controls of CONTROLS a screenshot shows, and keeps what it found missing."""

    def __init__(self, controls=None):
        self.controls = CONTROLS if controls is None else controls
        self.glyphs = Glyphs()
        self.missing = {}  # what was missing, with the first screenshot that showed it
        self.checked = 0
        self.log = []  # each look: screenshot, control, icon and its score
        self.seconds = 0.0  # time spent looking

    def wanted(self, role, name):
        """The icon, size and reach the control of this role and name shows, or None."""
        for (wanted_role, pattern), icon in self.controls.items():
            if role == wanted_role and fnmatch.fnmatchcase(name, pattern):
                return icon
        return None

    def check(self, profile, shot, image, origin, nodes, covered=(), in_dialog=False):
        """Looks for each known control among `nodes` ((role, name, (x, y, width, height)) on the screen, each
        enabled: a disabled control draws its icon faded) whose whole box lies in the window picture `image`
        placed at `origin` and meets none of the `covered` boxes (dialogs over the window); `in_dialog` when
        the picture is a dialog's. Returns the new findings."""
        started = time.monotonic()
        found = []
        for role, name, box in nodes:
            icon = self.wanted(role, name)
            if icon is None or box[2] <= 0 or box[3] <= 0 or any(_meet(box, other) for other in covered):
                continue
            icon_name, size, place = icon[:3]
            if in_dialog and icon[3:] == ("window",):
                continue  # a control of that name that only the main window shows with an icon
            x, y, width, height = box
            left, top = x - origin[0], y - origin[1]
            # An icon beside the control is looked for in a box that reaches its way by the icon and a
            # margin, and is at least as tall (or wide) as the icon.
            reach = size + 24
            if place == "left":
                grow = max(0, size + 4 - height) // 2
                left, top, width, height = left - reach, top - grow, width + reach, height + 2 * grow
            elif place == "above":
                grow = max(0, size + 4 - width) // 2
                left, top, width, height = left - grow, top - reach, width + 2 * grow, height + reach
            if left < 0 or top < 0 or left + width > image.width or top + height > image.height:
                continue  # scrolled partly out of sight
            crop = image.crop(left, top, width, height)
            if len(set(x11_screen.pixels(crop.rgb))) <= 1:
                continue  # nothing drawn there: a window under another one reads back blank
            self.checked += 1
            score = best_match(crop, self.glyphs.mask(icon_name, size))
            self.log.append("%s %s %s \"%s\" %s %.3f at %d,%d %dx%d" % (shot, profile, role, name, icon_name, score,
                                                                         left, top, width, height))
            if score > SHADE_LIMIT:
                finding = "%s %s \"%s\" does not show its %s icon" % (profile, role, name, icon_name)
                if finding not in self.missing:
                    self.missing[finding] = shot
                    found.append(finding)
        self.seconds += time.monotonic() - started
        return found


def _meet(box, other):
    return box[0] < other[0] + other[2] and other[0] < box[0] + box[2] and \
        box[1] < other[1] + other[3] and other[1] < box[1] + box[3]
