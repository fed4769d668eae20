#!/usr/bin/env python3
"""Reference generator for the blackbody colour table.

An independent computation of the table, written from the description of the
algorithm rather than from the library's code: it shares no code, header or
constant with blackbody/. It computes the table for a few settings and prints,
for each, the SHA-256 of the raw table (10000 entries of R, G, B as
little-endian IEEE float32, 120000 bytes). tests/blackbody/golden_digests.txt
holds its output; the tests compare the library's tables against it, so this
script is not needed to run them.

Regenerate (from the repository root):
    python3 tests/blackbody/reference/blackbody_reference.py > tests/blackbody/golden_digests.txt
Show some entries of one setting, e.g. the defaults:
    python3 tests/blackbody/reference/blackbody_reference.py --show defaults 1000 2000 2390

Python's float is an IEEE double, so double steps are plain Python
arithmetic (one operation at a time, never fused). A single-precision step is
done in double and rounded to float32: for +, -, * and / that rounding gives
the correctly rounded float32 result, because a double carries more than
2 * 24 + 2 bits. pow, exp and powf are the C library's own, called through
ctypes, since their last bits are part of the table. Only the standard
library is used.
"""

import ctypes
import ctypes.util
import hashlib
import math
import platform
import struct
import sys

_libm = ctypes.CDLL(ctypes.util.find_library("m"))
_libm.pow.argtypes = (ctypes.c_double, ctypes.c_double)
_libm.pow.restype = ctypes.c_double
_libm.exp.argtypes = (ctypes.c_double,)
_libm.exp.restype = ctypes.c_double
_libm.powf.argtypes = (ctypes.c_float, ctypes.c_float)
_libm.powf.restype = ctypes.c_float

TABLE_SIZE = 10000


def f32(value):
    """Rounds a double to the nearest float32 (C's conversion: too large
    becomes infinity)."""
    return ctypes.c_float(value).value


def div(a, b):
    """IEEE division: Python raises on a zero divisor, IEEE gives inf or nan."""
    if b == 0.0:
        if a == 0.0 or math.isnan(a):
            return math.nan
        return math.copysign(math.inf, a) * math.copysign(1.0, b)
    return a / b


# Single-precision arithmetic on float32 values.
def fadd(a, b):
    return f32(a + b)


def fsub(a, b):
    return f32(a - b)


def fmul(a, b):
    return f32(a * b)


def fdiv(a, b):
    return f32(div(a, b))


# CIE 1931 2-degree observer, xbar, ybar, zbar, 380 nm to 780 nm by 5 nm.
CMF = [
    (0.0014, 0.0000, 0.0065),  # 380 nm
    (0.0022, 0.0001, 0.0105),  # 385 nm
    (0.0042, 0.0001, 0.0201),  # 390 nm
    (0.0076, 0.0002, 0.0362),  # 395 nm
    (0.0143, 0.0004, 0.0679),  # 400 nm
    (0.0232, 0.0006, 0.1102),  # 405 nm
    (0.0435, 0.0012, 0.2074),  # 410 nm
    (0.0776, 0.0022, 0.3713),  # 415 nm
    (0.1344, 0.0040, 0.6456),  # 420 nm
    (0.2148, 0.0073, 1.0391),  # 425 nm
    (0.2839, 0.0116, 1.3856),  # 430 nm
    (0.3285, 0.0168, 1.6230),  # 435 nm
    (0.3483, 0.0230, 1.7471),  # 440 nm
    (0.3481, 0.0298, 1.7826),  # 445 nm
    (0.3362, 0.0380, 1.7721),  # 450 nm
    (0.3187, 0.0480, 1.7441),  # 455 nm
    (0.2908, 0.0600, 1.6692),  # 460 nm
    (0.2511, 0.0739, 1.5281),  # 465 nm
    (0.1954, 0.0910, 1.2876),  # 470 nm
    (0.1421, 0.1126, 1.0419),  # 475 nm
    (0.0956, 0.1390, 0.8130),  # 480 nm
    (0.0580, 0.1693, 0.6162),  # 485 nm
    (0.0320, 0.2080, 0.4652),  # 490 nm
    (0.0147, 0.2586, 0.3533),  # 495 nm
    (0.0049, 0.3230, 0.2720),  # 500 nm
    (0.0024, 0.4073, 0.2123),  # 505 nm
    (0.0093, 0.5030, 0.1582),  # 510 nm
    (0.0291, 0.6082, 0.1117),  # 515 nm
    (0.0633, 0.7100, 0.0782),  # 520 nm
    (0.1096, 0.7932, 0.0573),  # 525 nm
    (0.1655, 0.8620, 0.0422),  # 530 nm
    (0.2257, 0.9149, 0.0298),  # 535 nm
    (0.2904, 0.9540, 0.0203),  # 540 nm
    (0.3597, 0.9803, 0.0134),  # 545 nm
    (0.4334, 0.9950, 0.0087),  # 550 nm
    (0.5121, 1.0000, 0.0057),  # 555 nm
    (0.5945, 0.9950, 0.0039),  # 560 nm
    (0.6784, 0.9786, 0.0027),  # 565 nm
    (0.7621, 0.9520, 0.0021),  # 570 nm
    (0.8425, 0.9154, 0.0018),  # 575 nm
    (0.9163, 0.8700, 0.0017),  # 580 nm
    (0.9786, 0.8163, 0.0014),  # 585 nm
    (1.0263, 0.7570, 0.0011),  # 590 nm
    (1.0567, 0.6949, 0.0010),  # 595 nm
    (1.0622, 0.6310, 0.0008),  # 600 nm
    (1.0456, 0.5668, 0.0006),  # 605 nm
    (1.0026, 0.5030, 0.0003),  # 610 nm
    (0.9384, 0.4412, 0.0002),  # 615 nm
    (0.8544, 0.3810, 0.0002),  # 620 nm
    (0.7514, 0.3210, 0.0001),  # 625 nm
    (0.6424, 0.2650, 0.0000),  # 630 nm
    (0.5419, 0.2170, 0.0000),  # 635 nm
    (0.4479, 0.1750, 0.0000),  # 640 nm
    (0.3608, 0.1382, 0.0000),  # 645 nm
    (0.2835, 0.1070, 0.0000),  # 650 nm
    (0.2187, 0.0816, 0.0000),  # 655 nm
    (0.1649, 0.0610, 0.0000),  # 660 nm
    (0.1212, 0.0446, 0.0000),  # 665 nm
    (0.0874, 0.0320, 0.0000),  # 670 nm
    (0.0636, 0.0232, 0.0000),  # 675 nm
    (0.0468, 0.0170, 0.0000),  # 680 nm
    (0.0329, 0.0119, 0.0000),  # 685 nm
    (0.0227, 0.0082, 0.0000),  # 690 nm
    (0.0158, 0.0057, 0.0000),  # 695 nm
    (0.0114, 0.0041, 0.0000),  # 700 nm
    (0.0081, 0.0029, 0.0000),  # 705 nm
    (0.0058, 0.0021, 0.0000),  # 710 nm
    (0.0041, 0.0015, 0.0000),  # 715 nm
    (0.0029, 0.0010, 0.0000),  # 720 nm
    (0.0020, 0.0007, 0.0000),  # 725 nm
    (0.0014, 0.0005, 0.0000),  # 730 nm
    (0.0010, 0.0004, 0.0000),  # 735 nm
    (0.0007, 0.0002, 0.0000),  # 740 nm
    (0.0005, 0.0002, 0.0000),  # 745 nm
    (0.0003, 0.0001, 0.0000),  # 750 nm
    (0.0002, 0.0001, 0.0000),  # 755 nm
    (0.0002, 0.0001, 0.0000),  # 760 nm
    (0.0001, 0.0000, 0.0000),  # 765 nm
    (0.0001, 0.0000, 0.0000),  # 770 nm
    (0.0001, 0.0000, 0.0000),  # 775 nm
    (0.0000, 0.0000, 0.0000),  # 780 nm
]
assert len(CMF) == 81
CMF = [tuple(f32(v) for v in row) for row in CMF]

# BT.709 primaries (x, y, z) and the white value.
RED = (f32(0.64), f32(0.33), f32(0.03))
GREEN = (f32(0.30), f32(0.60), f32(0.10))
BLUE = (f32(0.15), f32(0.06), f32(0.79))
WHITE = f32(0.32)


def rgb_matrix(white):
    """The scaled XYZ-to-RGB matrix, in single precision."""
    xr, yr, zr = RED
    xg, yg, zg = GREEN
    xb, yb, zb = BLUE
    w = white
    zw = fsub(1.0, fadd(w, w))
    rows = [
        [fsub(fmul(yg, zb), fmul(yb, zg)), fsub(fmul(xb, zg), fmul(xg, zb)), fsub(fmul(xg, yb), fmul(xb, yg))],
        [fsub(fmul(yb, zr), fmul(yr, zb)), fsub(fmul(xr, zb), fmul(xb, zr)), fsub(fmul(xb, yr), fmul(xr, yb))],
        [fsub(fmul(yr, zg), fmul(yg, zr)), fsub(fmul(xg, zr), fmul(xr, zg)), fsub(fmul(xr, yg), fmul(xg, yr))],
    ]
    scaled = []
    for a, b, c in rows:
        scale = fdiv(fadd(fadd(fmul(a, w), fmul(b, w)), fmul(c, zw)), w)
        scaled.append([fdiv(a, scale), fdiv(b, scale), fdiv(c, scale)])
    return scaled


def to_rgb(matrix, x, y, z):
    return [fadd(fadd(fmul(a, x), fmul(b, y)), fmul(c, z)) for a, b, c in matrix]


def clamp(value, bound):
    if value < 0.0 or math.isnan(value):
        return 0.0
    if bound >= value:
        return value
    return bound


def table(eye_adoptation, physical_intensity, clamp_out, clamp_value):
    """The table as a flat list of 30000 float32 values."""
    eye_adoptation = f32(eye_adoptation)
    physical_intensity = f32(physical_intensity)
    e = fdiv(1.0, eye_adoptation)
    s = _libm.powf(2.0, -16.0)
    sigma = 5.67e-8
    matrix = rgb_matrix(WHITE)
    if clamp_out:
        bounds = [f32(v) for v in clamp_value]
    else:
        bounds = [f32(3.4028235e38)] * 3
    out = []
    for t in range(TABLE_SIZE):
        td = float(t)
        sx = sy = sz = 0.0
        lam = f32(380.0)
        k = 0
        while lam < 780.1:
            lm = lam * 1e-9
            m = div(3.74183e-16 * _libm.pow(lm, -5.0), _libm.exp(div(0.014388, td * lm)) - 1.0)
            xb, yb, zb = CMF[k]
            sx = f32(xb * m + sx)
            sy = f32(yb * m + sy)
            sz = f32(zb * m + sz)
            lam = fadd(lam, 5.0)
            k += 1
        total = fadd(fadd(sx, sy), sz)
        if total == 0.0:
            x = y = z = 0.0
        else:
            x, y, z = fdiv(sx, total), fdiv(sy, total), fdiv(sz, total)
        rgb = to_rgb(matrix, x, y, z)
        rgb = [_libm.powf(c, e) for c in rgb]
        t4 = _libm.powf(f32(t), 4.0)
        intensity = f32(((t4 * sigma) * s - sigma) * physical_intensity + sigma)
        out.extend(clamp(fmul(c, intensity), h) for c, h in zip(rgb, bounds))
    return out


def digest(values):
    return hashlib.sha256(struct.pack("<%df" % len(values), *values)).hexdigest()


# name, eyeAdoptation, physicalIntensity, clampOut, clampOutValue (r, g, b),
# as decimal text: the tests read the same text back as floats.
SETTINGS = [
    ("defaults", "3", "0.1", "1", ("1", "1", "1")),
    ("open_full_intensity", "3", "1", "0", ("1", "1", "1")),
    ("eye_adoptation_1", "1", "0.1", "1", ("1", "1", "1")),
    ("eye_adoptation_0_5", "0.5", "0.1", "1", ("1", "1", "1")),
    ("eye_adoptation_0_open", "0", "0.1", "0", ("1", "1", "1")),
    ("no_physical_intensity_open", "3", "0", "0", ("1", "1", "1")),
    ("mixed_bounds", "3", "0.1", "1", ("-0.5", "2", "0.25")),
    ("extrapolated_open", "-2", "1.5", "0", ("1", "1", "1")),
]


def settings_table(entry):
    _, eye, phys, clamp_out, bounds = entry
    return table(float(eye), float(phys), clamp_out == "1", [float(v) for v in bounds])


def main(argv):
    if len(argv) >= 2 and argv[0] == "--show":
        entry = next(s for s in SETTINGS if s[0] == argv[1])
        values = settings_table(entry)
        for t in argv[2:]:
            t = int(t)
            print(t, ["%.9g" % v for v in values[3 * t:3 * t + 3]])
        return 0
    libc = platform.libc_ver()
    print("# SHA-256 of the blackbody table (10000 entries of R, G, B as little-endian")
    print("# float32, 120000 bytes) for each setting below. Generated by")
    print("# reference/blackbody_reference.py, an independent computation, on")
    print("# %s %s with %s %s's pow, exp and powf (libm)." % (platform.system(), platform.machine(), libc[0], libc[1]))
    print("# Regenerate: python3 tests/blackbody/reference/blackbody_reference.py > tests/blackbody/golden_digests.txt")
    print("# name eyeAdoptation physicalIntensity clampOut clampR clampG clampB sha256")
    for entry in SETTINGS:
        name, eye, phys, clamp_out, bounds = entry
        print(name, eye, phys, clamp_out, *bounds, digest(settings_table(entry)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
