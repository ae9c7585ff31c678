#!/usr/bin/env python3
"""Writes the four firmware images the updater embeds.

The bytes are stand-ins for the device's firmware: deterministic, but a hash of
the image id and the offset, so that a block sent to the wrong address, shifted
or taken from another image never matches. Only the tails the updater relies on
are fixed: the boot stamp of 142, the version tail of 133, and the version
sector 139.

Which ids: the image list of engine/device.h, read from its X(name, id) rows.
Run from anywhere; the images are written next to this script.
"""

import hashlib
import pathlib
import re

STAMP = b"1.00"
FF_TAIL = 256  # erased bytes before a version stamp
MAKER_NAME = b"VEXA Q SERIES   "


def filler(image_id: int, size: int) -> bytearray:
    out = bytearray()
    chunk = 0
    while len(out) < size:
        out += hashlib.sha256(b"q4m-%d-%d" % (image_id, chunk)).digest()
        chunk += 1
    return out[:size]


def with_stamp_tail(image_id: int, size: int) -> bytes:
    data = filler(image_id, size)
    data[size - len(STAMP) - FF_TAIL : size - len(STAMP)] = b"\xff" * FF_TAIL
    data[size - len(STAMP) :] = STAMP
    return bytes(data)


def version_sector() -> bytes:
    data = bytearray(b"\xff" * 4096)
    data[0xFE0 : 0xFE0 + 4] = b"1.10"
    assert len(MAKER_NAME) == 16
    data[0xFF0:0x1000] = MAKER_NAME
    return bytes(data)


def image_ids(device_h: pathlib.Path) -> dict:
    """{name: id} from the rows of Q4M_FIRMWARE_IMAGES."""
    text = device_h.read_text(encoding="utf-8")
    block = text[text.index("#define Q4M_FIRMWARE_IMAGES(X)") :].split("\n\n", 1)[0]
    return {name: int(number) for name, number in re.findall(r"X\((\w+), (\d+)\)", block)}


def main() -> None:
    here = pathlib.Path(__file__).resolve().parent
    ids = image_ids(here.parent / "device.h")
    images = {
        ids["BootImage"]: lambda i: with_stamp_tail(i, 143360),
        ids["MainImage"]: lambda i: with_stamp_tail(i, 118784),
        ids["AppImage"]: lambda i: bytes(filler(i, 488804)),
        ids["SectorImage"]: lambda i: version_sector(),
    }
    for image_id, make in images.items():
        (here / f"{image_id}.bin").write_bytes(make(image_id))


if __name__ == "__main__":
    main()
