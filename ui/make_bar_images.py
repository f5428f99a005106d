#!/usr/bin/env python3
"""Writes ui/bar_images.cpp: the progress bar images as raw 24-bit rows.

Rows run from the top down, pixels are blue, green, red, and each row is
padded with zeros to a multiple of 4 bytes. Run from the source root:
    python3 ui/make_bar_images.py > ui/bar_images.cpp
"""

HEIGHT = 18


def rgb(h):
    return tuple(int(h[i:i + 2], 16) for i in (0, 2, 4))


def mix(a, b, t):
    return tuple(round(x + (y - x) * t) for x, y in zip(a, b))


def gradient(top, row2, row2_last, row17, row17_last, bottom, width):
    """A vertical gradient whose last column is darker from row 2 to 17."""
    rows = []
    for r in range(HEIGHT):
        if r == 0:
            rows.append([rgb(top)] * width)
        elif r == HEIGHT - 1:
            rows.append([rgb(bottom)] * width)
        else:
            t = (r - 1) / (HEIGHT - 3)
            body = mix(rgb(row2), rgb(row17), t)
            last = mix(rgb(row2_last), rgb(row17_last), t)
            rows.append([body] * (width - 1) + [last])
    return rows


def profile(first, middle, last):
    """Ten pixels from `first` through `middle` (at 5) to `last` (at 9)."""
    out = []
    for x in range(10):
        if x <= 5:
            out.append(mix(rgb(first), rgb(middle), x / 5))
        else:
            out.append(mix(rgb(middle), rgb(last), (x - 5) / 4))
    return out


def stripes():
    top = profile("becdf5", "95aeee", "bccbf5")
    bottom = profile("3c69e0", "2457dd", "3967e0")
    rows = []
    for r in range(HEIGHT):
        # The bands lean one whole period over the height, so that the top
        # and bottom rows line up and the tiles join without a seam.
        shift = round(r * 10 / (HEIGHT - 1))
        t = r / (HEIGHT - 1)
        rows.append([mix(top[(x + shift) % 10], bottom[(x + shift) % 10], t) for x in range(10)])
    return rows


def raw(rows):
    data = []
    for row in rows:
        line = []
        for r, g, b in row:
            line += [b, g, r]
        while len(line) % 4:
            line.append(0)
        data += line
    return data


def emit(name, rows):
    data = raw(rows)
    print(f"const uint8_t k{name}[] = {{")
    for i in range(0, len(data), 12):
        print("    " + ", ".join(f"0x{v:02x}" for v in data[i:i + 12]) + ",")
    print("};")
    print()


print("// Made by ui/make_bar_images.py; edit that script, not this file.")
print('#include "ui/image.h"')
print()
print("namespace qv {")
print()
print("namespace {")
print()
print("// clang-format off")
emit("Fill", gradient("becdf5", "83a0eb", "5179e4", "3362df", "1140b7", "0c3bb4", 4))
emit("Background", gradient("dadada", "929292", "767676", "b1b1b1", "a5a5a5", "737373", 4))
emit("Stripes", stripes())
print("// clang-format on")
print()
print("}  // namespace")
print()
for function, array in (("FillImageData", "kFill"), ("BackgroundImageData", "kBackground"),
                        ("StripeImageData", "kStripes")):
    print(f"std::span<const uint8_t> {function}() {{")
    print(f"  return {array};")
    print("}")
print()
print("}  // namespace qv")
