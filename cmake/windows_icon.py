"""Writes the Windows program icon (.ico) from the packaged PNG icons.

Each image is stored as the PNG itself, which Windows (Vista on) and Wine read
at every size, so the .ico holds the same art as the Linux and browser icons
up to 256 pixels, and the window's picture stays sharp at 2x.

    windows_icon.py OUT.ico ICON.png...
"""
import struct
import sys


def png_size(data: bytes, name: str) -> tuple[int, int]:
    if data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
        sys.exit(f"{name}: not a PNG")
    return struct.unpack(">II", data[16:24])


def main() -> None:
    out, names = sys.argv[1], sys.argv[2:]
    images = []
    for name in names:
        with open(name, "rb") as f:
            data = f.read()
        width, height = png_size(data, name)
        if not 0 < width <= 256 or not 0 < height <= 256:
            sys.exit(f"{name}: {width}x{height} does not fit an icon (at most 256)")
        images.append((width, height, data))
    images.sort(key=lambda image: image[0])
    # ICONDIR, then one ICONDIRENTRY per image (256 is written as 0), then the data.
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = len(header) + 16 * len(images)
    entries, payload = b"", b""
    for width, height, data in images:
        entries += struct.pack("<BBBBHHII", width % 256, height % 256, 0, 0, 1, 32, len(data),
                               offset + len(payload))
        payload += data
    with open(out, "wb") as f:
        f.write(header + entries + payload)


if __name__ == "__main__":
    main()
