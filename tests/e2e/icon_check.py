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

FONT_PACKAGE_FILE = "/usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf"
CODE_POINT_TABLE = "/usr/share/fonts-material-design-icons-iconfont/scss/_variables.scss"
FONT_FAMILY = "Material Icons"

# The on-screen controls the road meets, by role and spoken name (a shell pattern): the icon their screen gives
# (the font's name), the pixel size they draw it at, and how far left of the control it sits (0: inside it).
CONTROLS = {
    # The shell's navigation.
    ("push button", "Glimboard"): ("grid_view", 24, 0),
    ("push button", "Devices"): ("devices", 24, 0),
    ("push button", "Settings"): ("settings", 24, 0),
    # Pairing.
    ("push button", "Copy pairing key"): ("content_copy", 18, 0),
    ("push button", "Paste pairing code"): ("content_paste", 20, 0),
    ("push button", "Codes match — confirm"): ("check", 18, 0),
    ("push button", "Check for the other device"): ("sync", 18, 0),
    # The remote enrollment's approvals, on the owner's and on the camera's side.
    ("push button", "Enroll in my Space"): ("verified_user", 18, 0),
    ("push button", "Verify server and save"): ("lock", 18, 0),
    # Watch: the paired camera's card and the Space camera's card with its play button.
    ("frame", "*, protected link ready*"): ("shield", 48, 0),
    ("frame", "*, authorized Space camera*"): ("camera_outdoor", 48, 0),
    ("push button", "Open * live view"): ("play_arrow", 24, 0),
    ("push button", "Add camera"): ("add", 18, 0),
    # The live view.
    ("push button", "Close live view"): ("arrow_back", 22, 0),
    ("push button", "Full screen"): ("fullscreen", 18, 0),
    ("push button", "End live view"): ("call_end", 18, 0),
    ("push button", "Record"): ("fiber_manual_record", 19, 0),
    ("push button", "Snapshot"): ("photo_camera", 19, 0),
    ("push button", "Zoom in"): ("zoom_in", 19, 0),
    # The account panel: its header's icon left of its title, its close button, the Recovery Kit entry.
    ("label", "Private Space"): ("home_work", 24, 34),
    ("label", "Account and Space"): ("person", 24, 34),
    ("push button", "Close account and Space"): ("close", 22, 0),
    ("push button", "Manage Recovery Kit"): ("admin_panel_settings", 18, 0),
    # The clean-up gate.
    ("push button", "Check deletion status"): ("refresh", 18, 0),
    ("push button", "Keep account"): ("undo", 18, 0),
    ("push button", "Re-confirm deletion"): ("delete_forever", 18, 0),
}

# A match leaves at most this share of the glyph's strokes unseen plus foreign ink inside its box. The same
# glyph drawn by the application scores well under it; another glyph, or text, well over.
MATCH_LIMIT = 0.22
# Pixels this far from the crop's background colour (in the strongest channel) may be drawing.
FAINTEST_INK = 40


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
        """(width, height, rows) of the glyph's ink: coverage of at least half a pixel."""
        key = (name, size)
        if key not in self._cache:
            if name not in self._code_points:
                raise KeyError("the icon font has no icon named %r" % name)
            if self._freetype.FT_Set_Pixel_Sizes(self._face, 0, size) or \
                    self._freetype.FT_Load_Char(self._face, self._code_points[name], _LOAD_RENDER | _LOAD_NO_HINTING):
                raise RuntimeError("FreeType could not render %r" % name)
            bitmap = self._face.contents.glyph.contents.bitmap
            rows = []
            for y in range(bitmap.rows):
                row = 0
                for x in range(bitmap.width):
                    if bitmap.buffer[y * bitmap.pitch + x] >= 128:
                        row |= 1 << x
                rows.append(row)
            self._cache[key] = _trim(bitmap.width, rows)
        return self._cache[key]


def _trim(width, rows):
    """The mask cropped to its ink."""
    inked = [y for y, row in enumerate(rows) if row]
    if not inked:
        return 0, 0, []
    rows = rows[inked[0]:inked[-1] + 1]
    union = 0
    for row in rows:
        union |= row
    left = (union & -union).bit_length() - 1
    return union.bit_length() - left, len(rows), [row >> left for row in rows]


def _dilate(rows):
    """Each row's ink grown by one pixel in every direction."""
    wide = [row | (row << 1) | (row >> 1) for row in rows]
    return [wide[y] | (wide[y - 1] if y else 0) | (wide[y + 1] if y + 1 < len(wide) else 0)
            for y in range(len(wide))]


def _ink_masks(image):
    """The crop's drawing as row masks at two strengths: ink at least half as far from the background as the
    crop's strongest pixel (a bright icon beside its antialiased edges), and any ink at all (a muted icon
    beside bright text)."""
    counts = {}
    rgb = image.rgb
    for offset in range(0, len(rgb) - 2, 3):
        pixel = rgb[offset:offset + 3]
        counts[pixel] = counts.get(pixel, 0) + 1
    if not counts:
        return []
    ground = max(counts, key=counts.get)
    contrast = [max(abs(rgb[at] - ground[0]), abs(rgb[at + 1] - ground[1]), abs(rgb[at + 2] - ground[2]))
                for at in range(0, len(rgb) - 2, 3)]
    strongest = max(contrast)
    masks = []
    for threshold in sorted({max(FAINTEST_INK, strongest // 2), FAINTEST_INK}, reverse=True):
        rows = []
        for y in range(image.height):
            row = 0
            line = contrast[y * image.width:(y + 1) * image.width]
            for x, value in enumerate(line):
                if value >= threshold:
                    row |= 1 << x
            rows.append(row)
        masks.append(rows)
    return masks


def best_match(image, glyph):
    """The lowest mismatch of the glyph anywhere in the image: the share of its strokes with no ink within a
    pixel, plus ink inside its box with no stroke within a pixel, over its stroke count. 1.0 or more means
    nowhere."""
    width, height, rows = glyph
    strokes = sum(bin(row).count("1") for row in rows)
    if not strokes or image.width < width or image.height < height:
        return float("inf")
    grown_glyph = _dilate(rows)
    box = (1 << width) - 1
    best = float("inf")
    for ink in _ink_masks(image):
        grown_ink = _dilate(ink)
        budget = min(best, MATCH_LIMIT * 2) * strokes
        for top in range(image.height - height + 1):
            for left in range(image.width - width + 1):
                wrong = 0
                for y in range(height):
                    seen = (grown_ink[top + y] >> left) & box
                    drawn = (ink[top + y] >> left) & box
                    wrong += bin(rows[y] & ~seen).count("1") + bin(drawn & ~grown_glyph[y]).count("1")
                    if wrong > budget:
                        break
                if wrong <= budget:
                    best = min(best, wrong / strokes)
                    budget = min(best, MATCH_LIMIT * 2) * strokes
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

    def check(self, profile, shot, image, origin, nodes):
        """Looks for each known control among `nodes` ((role, name, (x, y, width, height)) on the screen, none
        of them under a dialog) whose whole box lies in the window picture `image` placed at `origin`; returns
        the new findings."""
        started = time.monotonic()
        found = []
        for role, name, box in nodes:
            icon = self.wanted(role, name)
            if icon is None or box[2] <= 0 or box[3] <= 0:
                continue
            icon_name, size, reach = icon
            x, y, width, height = box
            # An icon beside the control (a header's icon left of its title) is looked for in a box that
            # reaches left of it and is at least as tall as the icon.
            grow = max(0, size + 4 - height) // 2 if reach else 0
            left, top = x - origin[0] - reach, y - origin[1] - grow
            width, height = width + reach, height + 2 * grow
            if left < 0 or top < 0 or left + width > image.width or top + height > image.height:
                continue  # scrolled partly out of sight
            self.checked += 1
            score = best_match(image.crop(left, top, width, height), self.glyphs.mask(icon_name, size))
            self.log.append("%s %s %s \"%s\" %s %.3f at %d,%d %dx%d" % (shot, profile, role, name, icon_name, score,
                                                                         left, top, width, height))
            if score > MATCH_LIMIT:
                finding = "%s %s \"%s\" does not show its %s icon" % (profile, role, name, icon_name)
                if finding not in self.missing:
                    self.missing[finding] = shot
                    found.append(finding)
        self.seconds += time.monotonic() - started
        return found
