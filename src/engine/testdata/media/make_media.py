#!/usr/bin/env python3
"""Writes the store-media fixtures beside this script.

PNGs come from zlib and struct (as any encoder lays them out); the MP4s
follow the ISO base media layout a muxer writes: ftyp, moov with mvhd and
one trak per stream (tkhd, mdia/hdlr), then mdat. Run once; the outputs are
committed."""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def png(w, h):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    row = b"\x00" + b"\x2a\x6f\xdb" * w
    raw = zlib.compress(row * h, 9)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", raw) + chunk(b"IEND", b""))


def box(kind, payload):
    return struct.pack(">I", 8 + len(payload)) + kind + payload


def box64(kind, payload):
    return struct.pack(">I", 1) + kind + struct.pack(">Q", 16 + len(payload)) + payload


MATRIX = struct.pack(">9I", 0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000)


def tkhd(version, track_id, w, h, audio):
    volume = 0x0100 if audio else 0
    if version == 1:
        times = struct.pack(">QQIIQ", 0, 0, track_id, 0, 90000)
    else:
        times = struct.pack(">IIIII", 0, 0, track_id, 0, 90000)
    body = (bytes([version, 0, 0, 3]) + times + b"\x00" * 8 + struct.pack(">hhhH", 0, 0, volume, 0)
            + MATRIX + struct.pack(">II", w << 16, h << 16))
    return box(b"tkhd", body)


def hdlr(kind):
    return box(b"hdlr", b"\x00" * 4 + b"\x00" * 4 + kind + b"\x00" * 12 + b"Handler\x00")


def trak(version, track_id, w, h, audio):
    mdhd = box(b"mdhd", b"\x00" * 4 + struct.pack(">IIIIHH", 0, 0, 48000 if audio else 30000, 90000, 0x55c4, 0))
    return box(b"trak", tkhd(version, track_id, w, h, audio) + box(b"mdia", mdhd + hdlr(b"soun" if audio else b"vide")))


def mvhd():
    return box(b"mvhd", b"\x00" * 4 + struct.pack(">IIII", 0, 0, 1000, 3000) + struct.pack(">IH", 0x10000, 0x100)
               + b"\x00" * 10 + MATRIX + b"\x00" * 24 + struct.pack(">I", 3))


def ftyp():
    return box(b"ftyp", b"isom" + struct.pack(">I", 0x200) + b"isomiso2avc1mp41")


def mp4(traks, mdat_payload=b"\x00" * 64, big=False, moov_first=False):
    moov = box(b"moov", mvhd() + b"".join(traks))
    free = box(b"free", b"")
    mdat = box64(b"mdat", mdat_payload) if big else box(b"mdat", mdat_payload)
    if moov_first:
        return ftyp() + moov + free + mdat
    return ftyp() + free + mdat + moov


FILES = {
    "shot_1290x2796.png": png(1290, 2796),
    "shot_2796x1290.png": png(2796, 1290),
    "tv_1920x1080.png": png(1920, 1080),
    "square_100x100.png": png(100, 100),
    # Video only, track header version 0, moov after mdat as muxers write by default.
    "preview_886x1920.mp4": mp4([trak(0, 1, 886, 1920, False)]),
    # Audio first (0 by 0), then the video track.
    "preview_audio_1080x1920.mp4": mp4([trak(0, 1, 0, 0, True), trak(0, 2, 1080, 1920, False)], moov_first=True),
    # 64-bit mdat size and a version 1 track header.
    "preview_large_v1_1290x2796.mp4": mp4([trak(1, 1, 1290, 2796, False)], big=True),
    # A size no preview accepts.
    "preview_640x480.mp4": mp4([trak(0, 1, 640, 480, False)]),
    # Audio only: no video size.
    "audio_only.mp4": mp4([trak(0, 1, 0, 0, True)]),
}

for name, data in FILES.items():
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)
