#!/usr/bin/env python3
"""Writes the image target's seeds: one PNG, JPEG and WebP each, each with an
EXIF orientation (6) on its own format's path. Takes plain images made by
ImageMagick (png, jpg, webp paths) and the output folder."""
import struct, sys, zlib

png_in, jpg_in, webp_in, out = sys.argv[1:5]
exif = b"MM\0*\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x06\0\0\0\0\0\0"

def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

png = open(png_in, "rb").read()
ihdr_end = 8 + 8 + 13 + 4  # signature, IHDR chunk
open(f"{out}/oriented.png", "wb").write(png[:ihdr_end] + png_chunk(b"eXIf", exif) + png[ihdr_end:])
open(f"{out}/plain.png", "wb").write(png)

jpg = open(jpg_in, "rb").read()
app1 = b"Exif\0\0" + exif
open(f"{out}/oriented.jpg", "wb").write(jpg[:2] + b"\xFF\xE1" + struct.pack(">H", len(app1) + 2) + app1 + jpg[2:])

webp = open(webp_in, "rb").read()
assert webp[:4] == b"RIFF" and webp[8:12] == b"WEBP"
image_chunk = webp[12:]
# VP8L: width and height sit in the 14-bit fields after the signature byte.
bits = struct.unpack("<I", image_chunk[9:13])[0]
w, h = (bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1
vp8x = b"VP8X" + struct.pack("<I", 10) + bytes([0x08, 0, 0, 0]) + struct.pack("<I", w - 1)[:3] + struct.pack("<I", h - 1)[:3]
exif_chunk = b"EXIF" + struct.pack("<I", len(exif)) + exif + (b"\0" if len(exif) % 2 else b"")
body = b"WEBP" + vp8x + image_chunk + exif_chunk
open(f"{out}/oriented.webp", "wb").write(b"RIFF" + struct.pack("<I", len(body)) + body)
