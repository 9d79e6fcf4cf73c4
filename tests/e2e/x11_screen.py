"""The X side of the two-instance harness: a private Xvfb on a free display, window lookup by process,
placement, screenshots as PNG files (xwd read here, so no image library is needed) and a polite close
through WM_DELETE_WINDOW, the way a window manager asks a window to close."""

import collections
import ctypes
import ctypes.util
import operator
import os
import struct
import subprocess
import time
import zlib


FRAME_NUMBER_CELLS = 18  # the test camera's frame number strip: two end marks and 16 bits


def pixels(rgb, step=1):
    """Every `step`th pixel of packed RGB as an (r, g, b) tuple. The per-pixel work of the checks runs over
    these with the interpreter's own loops (zip, map, Counter), several times faster than a Python loop."""
    return zip(rgb[0::3 * step], rgb[1::3 * step], rgb[2::3 * step])


def most_common_colour(rgb):
    """The colour most pixels have (the first of them to appear, on a tie)."""
    counts = collections.Counter(pixels(rgb))
    return bytes(max(counts, key=counts.get)) if counts else b"\x00\x00\x00"


def distances(rgb, ground):
    """Each pixel's distance from the colour `ground`, in its strongest channel."""
    tables = [bytes(abs(value - ground[channel]) for value in range(256)) for channel in range(3)]
    return list(map(max, *(rgb[channel::3].translate(tables[channel]) for channel in range(3))))


class Image:
    """Packed 8-bit RGB pixels, row by row."""

    def __init__(self, width, height, rgb):
        self.width = width
        self.height = height
        self.rgb = rgb

    def crop(self, x, y, width, height):
        x = max(0, min(x, self.width))
        y = max(0, min(y, self.height))
        width = max(0, min(width, self.width - x))
        height = max(0, min(height, self.height - y))
        rows = [self.rgb[((y + row) * self.width + x) * 3:((y + row) * self.width + x + width) * 3]
                for row in range(height)]
        return Image(width, height, b"".join(rows))

    def light_ink(self):
        """The light-on-dark drawing in the image (text in the theme's strong colour), cropped tight; an
        empty image when there is none. Coloured borders and dark fills are left out."""
        xs, ys = [], []
        for y in range(self.height):
            row = self.rgb[y * self.width * 3:(y + 1) * self.width * 3]
            for x in range(self.width):
                if min(row[x * 3], row[x * 3 + 1], row[x * 3 + 2]) > 150:
                    xs.append(x)
                    ys.append(y)
        if not xs:
            return Image(0, 0, b"")
        return self.crop(min(xs), min(ys), max(xs) - min(xs) + 1, max(ys) - min(ys) + 1)

    def distinct_colours(self, step=4):
        return len(set(pixels(self.rgb, step)))

    def differing_pixels(self, other):
        """How many pixels differ clearly between two images of one size (a moving figure on a still
        background may cover very few)."""
        if (self.width, self.height) != (other.width, other.height):
            return self.width * self.height
        count = 0
        stride = self.width * 3
        for y in range(self.height):
            a = self.rgb[y * stride:(y + 1) * stride]
            b = other.rgb[y * stride:(y + 1) * stride]
            if a == b:
                continue
            apart = bytes(map(abs, map(operator.sub, a, b)))
            count += sum(map((24).__lt__, map(max, apart[0::3], apart[1::3], apart[2::3])))
        return count

    def differing_fraction(self, other):
        if (self.width, self.height) != (other.width, other.height) or not self.rgb:
            return 1.0
        differing = 0
        pixels = len(self.rgb) // 3
        for index in range(0, pixels, 3):
            a = self.rgb[index * 3:index * 3 + 3]
            b = other.rgb[index * 3:index * 3 + 3]
            if max(abs(a[0] - b[0]), abs(a[1] - b[1]), abs(a[2] - b[2])) > 24:
                differing += 1
        return differing / max(1, (pixels + 2) // 3)

    def ink_mismatch(self, other):
        """The share of either image's light ink with no ink of the other within one pixel: the same text
        drawn at another sub-pixel offset (another box width) differs in its edges only, scores 0."""
        if (self.width, self.height) != (other.width, other.height) or not self.rgb:
            return 1.0

        def ink(image):
            return [[min(image.rgb[(y * image.width + x) * 3:(y * image.width + x) * 3 + 3]) > 150
                     for x in range(image.width)] for y in range(image.height)]

        def stray(mine, theirs):
            inked = lone = 0
            for y in range(self.height):
                for x in range(self.width):
                    if not mine[y][x]:
                        continue
                    inked += 1
                    if not any(theirs[near_y][near_x]
                               for near_y in range(max(0, y - 1), min(self.height, y + 2))
                               for near_x in range(max(0, x - 1), min(self.width, x + 2))):
                        lone += 1
            return lone / max(1, inked)

        first, second = ink(self), ink(other)
        return max(stray(first, second), stray(second, first))

    def background(self):
        """The colour most pixels have: what a widget's text is drawn on."""
        return most_common_colour(self.rgb)

    def cut_edges(self):
        """The edges of a text widget's picture where its drawing is cut off ("right" for a line clipped at
        the sides, "bottom" for lines clipped below); a frame or fill along a whole edge is not a cut."""
        if self.width < 3 or self.height < 3:
            return []
        contrast = distances(self.rgb, self.background())
        # Strong: at least half as far from the ground as the drawing's boldest pixel (the text's own
        # colour), so muted and strong texts are measured alike.
        threshold = max(48, max(contrast) // 2)

        def strong(x, y):
            return contrast[y * self.width + x] >= threshold

        # Text too wide for its label is clipped on both sides whatever its alignment (left-aligned text
        # starts at the left edge; centred and right-aligned text starts before it), so it has ink in the
        # outermost column on the right and within the first two on the left. Whole text leaves one of
        # them empty: left-aligned text ends inside (side bearings and rounded advances leave the last
        # column empty), right-aligned text starts well inside.
        # A label drawn on its own rounded fill (a transient message over the video) shows what lies behind
        # its corners in its outermost columns, at the top and bottom only; clipped text inks the rows of
        # its line between them. So the rows within a corner's reach of the top and bottom are not counted.
        corner = self.height // 5

        def inked(x):
            return sum(contrast[y * self.width + x] >= 48 for y in range(corner, self.height - corner))

        right = inked(self.width - 1) if inked(0) + inked(1) else 0
        # Below, a cut is a stroke strong in the last two rows, unless those rows lie under the line's
        # baseline: a label exactly as tall as its font lets the descenders of "g", "p", "q", "y" reach its
        # last row, where the rest of the line leaves nothing. There only a few strokes hang from a line
        # whose letters above fill rows with at least twice their ink; a line cut through its letters (or
        # the top of a next line cut off) has its most ink in, or just above, its last rows. A cut that takes
        # only the tips of the descenders (a row or so) is left to the in-process text-fit walk.
        low = [strong(x, self.height - 1) and strong(x, self.height - 2) for x in range(self.width)]
        bottom = sum(low)
        if bottom:
            rows = [sum(map(threshold.__le__, contrast[y * self.width:(y + 1) * self.width]))
                    for y in range(self.height)]
            top = self.height - 1
            while top > 0 and rows[top - 1]:
                top -= 1  # the line the last rows belong to: the inked rows above them without a gap
            tail = max(rows[-1], rows[-2])
            if any(rows[y] >= 2 * tail for y in range(top, self.height - 2)):
                bottom = 0
        return [edge for edge, count, least, length in (("right", right, 2, self.height - 2 * corner),
                                                        ("bottom", bottom, 1, self.width))
                if least <= count <= 0.6 * length]

    def frame_number(self):
        """The test camera's number of the picture this image shows (the strip the development build's test
        camera draws near the bottom of each picture when QF_TEST_CAMERA_FRAME_NUMBERS is set: 18 cells,
        the first and last always lit, between them 16 bits of the number, least significant first, lit
        grey for 1, black for 0); None when no whole strip is found. The picture may be scaled anywhere
        in the image on a dark ground: a strip is a band of rows that hold only the strip's grey and black
        from end to end (a caption's or a message's row has other colours) with two cells' worth of grey
        at least, its ends are the picture's sides, and both its end cells are lit. The lowest such band
        that reads as a strip is the picture's."""
        def grey(at):
            r, g, b = self.rgb[at], self.rgb[at + 1], self.rgb[at + 2]
            return 0x38 <= min(r, g, b) and max(r, g, b) <= 0x90 and max(r, g, b) - min(r, g, b) < 0x28

        def black(at):
            return max(self.rgb[at], self.rgb[at + 1], self.rgb[at + 2]) < 0x20

        def strip_row(y):
            base = y * self.width * 3
            lit = [x for x in range(self.width) if grey(base + x * 3)]
            span = lit[-1] - lit[0] + 1 if lit else 0
            if span >= self.width // 4 and len(lit) >= 1.5 * span / FRAME_NUMBER_CELLS and \
                    len(lit) + sum(black(base + x * 3) for x in range(lit[0], lit[-1] + 1)) >= 0.9 * span:
                return lit[0], lit[-1]
            return None

        band = []  # (y, left, right) from the lowest row up
        for y in range(self.height - 1, -2, -1):
            ends = strip_row(y) if y >= 0 else None
            if ends is not None:
                band.append((y,) + ends)
                continue
            if len(band) >= 3:
                number = self._strip_number(band)
                if number is not None:
                    return number
            band = []
        return None

    def _strip_number(self, band):
        lefts = sorted(row[1] for row in band)
        rights = sorted(row[2] for row in band)
        left, right = lefts[len(lefts) // 2], rights[len(rights) // 2]
        top, bottom = band[-1][0], band[0][0]
        cell = (right - left + 1) / FRAME_NUMBER_CELLS

        def lit_cell(index):
            x0, x1 = int(left + (index + 0.3) * cell), int(left + (index + 0.7) * cell)
            y0 = int(top + 0.3 * (bottom - top + 1))
            y1 = max(y0 + 1, int(top + 0.7 * (bottom - top + 1)))
            values = [sum(self.rgb[(y * self.width + x) * 3:(y * self.width + x) * 3 + 3]) // 3
                      for y in range(y0, y1) for x in range(x0, max(x0 + 1, x1))]
            return sum(values) / len(values) > 0x30

        if not lit_cell(0) or not lit_cell(FRAME_NUMBER_CELLS - 1):
            return None
        return sum(1 << bit for bit in range(FRAME_NUMBER_CELLS - 2) if lit_cell(bit + 1))

    def write_png(self, path):
        def chunk(kind, data):
            body = kind + data
            return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

        stride = self.width * 3
        raw = b"".join(b"\x00" + self.rgb[row * stride:(row + 1) * stride] for row in range(self.height))
        header = struct.pack(">IIBBBBB", self.width, self.height, 8, 2, 0, 0, 0)
        with open(path, "wb") as out:
            out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 6)) +
                      chunk(b"IEND", b""))


def read_xwd(data):
    """Reads a ZPixmap TrueColor dump of 24 or 32 bits per pixel, as Xvfb's xwd writes it."""
    fields = struct.unpack(">25I", data[:100])
    header_size, version, pixmap_format, depth, width, height = fields[:6]
    byte_order, bits_per_pixel, bytes_per_line = fields[7], fields[11], fields[12]
    red_mask, green_mask, blue_mask = fields[14:17]
    colour_count = fields[19]
    if version != 7 or pixmap_format != 2 or bits_per_pixel not in (24, 32):
        raise ValueError("unexpected xwd dump: version %d format %d bpp %d" % (version, pixmap_format, bits_per_pixel))
    offset = header_size + colour_count * 12
    pixel_bytes = bits_per_pixel // 8
    order = "<" if byte_order == 0 else ">"

    def shift_of(mask):
        shift = 0
        while mask and not mask & 1:
            mask >>= 1
            shift += 1
        return shift

    shifts = [shift_of(red_mask), shift_of(green_mask), shift_of(blue_mask)]
    out = bytearray(width * height * 3)
    channels = [shift // 8 for shift in shifts]
    fast = pixel_bytes == 4 and all(shift % 8 == 0 for shift in shifts)
    for row in range(height):
        line = data[offset + row * bytes_per_line:offset + row * bytes_per_line + width * pixel_bytes]
        base = row * width * 3
        if fast:
            # Whole-byte channels: each is every fourth byte of the line.
            for colour, channel in enumerate(channels):
                index = channel if order == "<" else 3 - channel
                out[base + colour:base + width * 3:3] = line[index::4]
            continue
        for column in range(width):
            chunk = line[column * pixel_bytes:(column + 1) * pixel_bytes]
            value = int.from_bytes(chunk, "little" if order == "<" else "big")
            at = base + column * 3
            out[at] = (value >> shifts[0]) & 0xFF
            out[at + 1] = (value >> shifts[1]) & 0xFF
            out[at + 2] = (value >> shifts[2]) & 0xFF
    return Image(width, height, bytes(out))


class XDisplay:
    """A private Xvfb: started on the first free display number, ended by stop()."""

    def __init__(self, width, height):
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "%dx%dx24" % (width, height), "-nolisten", "tcp",
             "-noreset"], pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = b""
        deadline = time.monotonic() + 30
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            piece = os.read(read_end, 16)
            if not piece:
                break
            number += piece
        os.close(read_end)
        if not number.strip():
            self.stop()
            raise RuntimeError("Xvfb did not report a display")
        self.name = ":" + number.decode().strip()
        self._xlib = None
        self._poll_display = None
        self._x_error = False

    def env(self):
        return {"DISPLAY": self.name}

    def run(self, arguments, timeout=30):
        return subprocess.run(arguments, env=dict(os.environ, DISPLAY=self.name), capture_output=True,
                              timeout=timeout, check=False)

    def windows_of(self, pid):
        # Qt maps one top-level window with _NET_WM_PID; the largest visible one is the main window. A dialog
        # may have no title, but every window of the toolkit has its class.
        found = self.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(pid), "--classname", "."])
        return [int(line) for line in found.stdout.split()]

    def geometry(self, window):
        out = self.run(["xdotool", "getwindowgeometry", "--shell", str(window)]).stdout.decode()
        values = dict(line.split("=", 1) for line in out.split() if "=" in line)
        return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])

    def place(self, window, x, y):
        self.run(["xdotool", "windowmove", "--sync", str(window), str(x), str(y)])

    def capture(self, window=None):
        target = ["-id", str(window)] if window is not None else ["-root"]
        dump = self.run(["xwd", "-silent"] + target)
        if dump.returncode != 0:
            raise RuntimeError("xwd failed: %s" % dump.stderr.decode(errors="replace").strip())
        return read_xwd(dump.stdout)

    def _open_poll_display(self, xlib):
        """Opens the connection the looks in this process are read over, once."""
        if self._poll_display is None:
            self._poll_display = xlib.XOpenDisplay(self.name.encode())
            if not self._poll_display:
                self._poll_display = None
                raise RuntimeError("cannot open %s" % self.name)

    def _window_attributes(self, xlib, window):
        """The window's attributes over the kept connection; RuntimeError when the window is gone."""
        self._x_error = False
        attributes = _XWindowAttributes()
        if not xlib.XGetWindowAttributes(self._poll_display, window, ctypes.byref(attributes)) or self._x_error:
            raise RuntimeError("the window went")
        return attributes

    def _window_image(self, xlib, window, x, y, width, height):
        """The window's pixels in that rectangle over the kept connection, an XImage the caller destroys;
        RuntimeError when the window is gone."""
        self._x_error = False
        image = xlib.XGetImage(self._poll_display, window, x, y, width, height, ctypes.c_ulong(-1), 2)
        if not image or self._x_error:
            if image:
                xlib.XDestroyImage(image)
            raise RuntimeError("the window went")
        return image

    def painted_colours(self, window, step=16):
        """Distinct colours among every `step`-th pixel of the window as drawn now, read in this process
        over one kept connection (no helper program per look), so that a loop watching for a window's
        first frame sees it within a few milliseconds. 0 while the window is not viewable; RuntimeError
        when the window is gone."""
        xlib = self._load_image_xlib()
        self._open_poll_display(xlib)
        attributes = self._window_attributes(xlib, window)
        if attributes.map_state != 2:  # IsViewable
            return 0
        # In bands of a few rows: one large image costs the server far more than its bands together.
        colours = set()
        for top in range(0, attributes.height, _BAND_ROWS):
            rows = min(_BAND_ROWS, attributes.height - top)
            image = self._window_image(xlib, window, 0, top, attributes.width, rows)
            try:
                header = ctypes.cast(image, ctypes.POINTER(_XImage)).contents
                if header.bits_per_pixel != 32:
                    raise RuntimeError("unexpected %d bits per pixel" % header.bits_per_pixel)
                pixels = memoryview(ctypes.string_at(header.data, header.bytes_per_line * header.height)).cast("I")
                colours.update(pixel & 0xFFFFFF for pixel in pixels[::step])
            finally:
                xlib.XDestroyImage(image)
        return len(colours)

    def grab(self, window, x, y, width, height, click=False):
        """The part of the window at `x`, `y` (from its top left) as drawn now, read in this process over
        the kept connection in a few milliseconds; with `click`, the first button is clicked where the
        pointer is the moment the picture has been read, on the same connection (XTest, as a pointer
        device does): what a person saw as they clicked."""
        xlib = self._load_image_xlib()
        self._open_poll_display(xlib)
        attributes = self._window_attributes(xlib, window)
        # Only what lies inside the window can be read.
        x, y = max(0, x), max(0, y)
        width, height = max(1, min(width, attributes.width - x)), max(1, min(height, attributes.height - y))
        image = self._window_image(xlib, window, x, y, width, height)
        try:
            header = ctypes.cast(image, ctypes.POINTER(_XImage)).contents
            if header.bits_per_pixel != 32 or header.width != width or header.height != height:
                raise RuntimeError("unexpected image of %d x %d, %d bits per pixel" %
                                   (header.width, header.height, header.bits_per_pixel))
            stride = header.bytes_per_line  # read before the image (and its header) is freed
            data = ctypes.string_at(header.data, stride * header.height)
        finally:
            xlib.XDestroyImage(image)
        if click:
            xtst = self._load_xtst()
            xtst.XTestFakeButtonEvent(self._poll_display, 1, True, 0)
            xtst.XTestFakeButtonEvent(self._poll_display, 1, False, 0)
            xlib.XFlush(self._poll_display)
        out = bytearray(width * height * 3)
        for row in range(height):
            line = data[row * stride:row * stride + width * 4]
            # BGRx in memory, as Xvfb's 24-bit TrueColor visual holds it on a little-endian machine.
            out[row * width * 3 + 0:(row + 1) * width * 3:3] = line[2::4]
            out[row * width * 3 + 1:(row + 1) * width * 3:3] = line[1::4]
            out[row * width * 3 + 2:(row + 1) * width * 3:3] = line[0::4]
        return Image(width, height, bytes(out))

    def _load_xtst(self):
        if getattr(self, "_xtst", None) is None:
            xtst = ctypes.CDLL(ctypes.util.find_library("Xtst") or "libXtst.so.6")
            xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
            self._xtst = xtst
        return self._xtst

    def _load_image_xlib(self):
        xlib = self._load_xlib()
        if not hasattr(self, "_error_handler"):
            xlib.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p]
            xlib.XGetImage.restype = ctypes.c_void_p
            xlib.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                       ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
            xlib.XDestroyImage.argtypes = [ctypes.c_void_p]

            # A window that goes between two looks is an error the connection reports, not a reason to end.
            def on_error(display, event):
                self._x_error = True
                return 0

            self._error_handler = _XErrorHandler(on_error)
            xlib.XSetErrorHandler.argtypes = [_XErrorHandler]
            xlib.XSetErrorHandler(self._error_handler)
        return xlib

    def clipboard(self):
        """The clipboard's text, asked of its owner as a pasting application asks."""
        read = self.run(["xclip", "-o", "-selection", "clipboard"], timeout=15)
        return read.stdout.decode(errors="replace") if read.returncode == 0 else ""

    def focus(self, window):
        """Gives the window the input focus, as a window manager does when a person picks it."""
        self.run(["xdotool", "windowfocus", "--sync", str(window)])

    def click(self, x, y):
        # A synchronous move waits for the pointer to move; a pointer already there (the same card tapped
        # again) would keep it waiting until something else moved the pointer, so it is not moved then.
        if self.pointer() != (x, y):
            self.run(["xdotool", "mousemove", "--sync", str(x), str(y)])
        self.run(["xdotool", "click", "1"])

    def hold(self, x, y):
        """Presses the first button at the point and keeps it down, as a person holds a control."""
        self.run(["xdotool", "mousemove", "--sync", str(x), str(y), "mousedown", "1"])

    def release(self):
        """Lets the held button go where the pointer is."""
        self.run(["xdotool", "mouseup", "1"])

    def pointer(self):
        """The pointer's position on the screen."""
        shown = self.run(["xdotool", "getmouselocation", "--shell"]).stdout.decode()
        values = dict(line.split("=", 1) for line in shown.split() if "=" in line)
        return int(values.get("X", -1)), int(values.get("Y", -1))

    def ask_to_close(self, window):
        """Sends WM_DELETE_WINDOW, as a window manager does when the user closes a window."""
        xlib = self._load_xlib()
        display = xlib.XOpenDisplay(self.name.encode())
        if not display:
            raise RuntimeError("cannot open %s" % self.name)
        try:
            protocols = xlib.XInternAtom(display, b"WM_PROTOCOLS", False)
            delete = xlib.XInternAtom(display, b"WM_DELETE_WINDOW", False)
            event = _XClientMessageEvent()
            event.type = 33  # ClientMessage
            event.window = window
            event.message_type = protocols
            event.format = 32
            event.data[0] = delete
            event.data[1] = 0  # CurrentTime
            xlib.XSendEvent(display, window, False, 0, ctypes.byref(event))
            xlib.XFlush(display)
        finally:
            xlib.XCloseDisplay(display)

    def _load_xlib(self):
        if self._xlib is None:
            xlib = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
            xlib.XOpenDisplay.restype = ctypes.c_void_p
            xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
            xlib.XInternAtom.restype = ctypes.c_ulong
            xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
            xlib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                        ctypes.c_void_p]
            xlib.XFlush.argtypes = [ctypes.c_void_p]
            xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
            self._xlib = xlib
        return self._xlib

    def stop(self):
        if self._poll_display is not None:
            self._xlib.XCloseDisplay(self._poll_display)
            self._poll_display = None
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class _XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]


class _XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", ctypes.c_ulong), ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong),
                ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


class _XImage(ctypes.Structure):
    """The leading fields of Xlib's XImage, as far as the pixels' layout."""
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int), ("format", ctypes.c_int),
                ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
                ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


_BAND_ROWS = 32
_XErrorHandler = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
