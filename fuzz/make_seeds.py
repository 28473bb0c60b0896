#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/: small well-formed inputs of each kind, so that
fuzzing starts from what the code reads when all is well. Run from anywhere; it rewrites the
generated seeds and leaves other files there alone."""
import os
import struct

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def put(kind, name, data):
    folder = os.path.join(HERE, kind)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# ---- settings files ----------------------------------------------------------------------
DEFAULT = """{
   "frmMain" : {
      "alwaysOnTop" : false,
      "height" : 400,
      "maximized" : false,
      "positionX" : 30,
      "positionY" : 30,
      "width" : 600
   },
   "logging" : {
      "flush" : false,
      "logToFile" : false,
      "maxFileSize" : 10485760,
      "maxUiLogLines" : 5000
   }
}
"""
put("settings_read", "default.json", DEFAULT.encode())
put("settings_read", "comments.json", b"""// by hand
{ /* the window */ "frmMain" : { "width" : 700, // wider
    "alwaysOnTop" : true },
  "logging" : { "maxUiLogLines" : 9 /* few */ } }
""")
put("settings_read", "conversions.json",
    b'{"frmMain": {"width": 700.5, "positionX": false, "positionY": null, "maximized": 1},'
    b' "logging": {"logToFile": 1, "flush": 0.0, "maxUiLogLines": 7.9, "maxFileSize": true}}')
put("settings_read", "out_of_range.json",
    b'{"frmMain": {"width": 3000000000, "height": -1, "positionX": 1e300},'
    b' "logging": {"maxUiLogLines": 0, "maxFileSize": 1048576001}}')
put("settings_read", "wrong_types.json",
    b'{"frmMain": {"width": "700", "height": [300], "alwaysOnTop": {"v": true}},'
    b' "logging": [true, 7], "other": {"width": 800}}')
put("settings_read", "not_an_object.json", b'[{"frmMain": {"width": 700}}]')


# ---- executables with a version note -------------------------------------------------------
def align(n, a):
    return (n + a - 1) // a * a


def note(name, ntype, desc, msb, a=4):
    e = ">" if msb else "<"
    return (struct.pack(e + "III", len(name), len(desc), ntype) +
            name + b"\0" * (align(len(name), a) - len(name)) +
            desc + b"\0" * (align(len(desc), a) - len(desc)))


def version_note(ms, ls, msb, a=4):
    e = ">" if msb else "<"
    return note(b"Korvander\0", 1, struct.pack(e + "II", ms, ls), msb, a)


def elf(is64, msb, notes, a=4, sections=True, extended=False):
    """Header, one notes area, then a section table (null + notes section) or, without sections,
    a program header table with one PT_NOTE segment."""
    e = ">" if msb else "<"
    ehsize, shentsize, phentsize = (64, 64, 56) if is64 else (52, 40, 32)
    notes_off = align(ehsize, 8)
    table = align(notes_off + len(notes), 8)
    ident = b"\x7fELF" + bytes([2 if is64 else 1, 2 if msb else 1, 1]) + b"\0" * 9
    shnum = 0 if extended else 2
    if is64:
        hdr = struct.pack(e + "HHIQQQIHHHHHH", 2, 62, 1, 0,
                          0 if sections else table, table if sections else 0, 0, ehsize,
                          0 if sections else phentsize, 0 if sections else 1,
                          shentsize if sections else 0, shnum if sections else 0, 0)
    else:
        hdr = struct.pack(e + "HHIIIIIHHHHHH", 2, 3, 1, 0,
                          0 if sections else table, table if sections else 0, 0, ehsize,
                          0 if sections else phentsize, 0 if sections else 1,
                          shentsize if sections else 0, shnum if sections else 0, 0)
    out = bytearray(ident + hdr)
    out += b"\0" * (notes_off - len(out)) + notes
    out += b"\0" * (table - len(out))
    if sections:
        first_size = 2 if extended else 0
        if is64:
            out += struct.pack(e + "IIQQQQIIQQ", 0, 0, 0, 0, 0, first_size, 0, 0, 0, 0)
            out += struct.pack(e + "IIQQQQIIQQ", 0, 7, 2, 0, notes_off, len(notes), 0, 0, a, 0)
        else:
            out += struct.pack(e + "IIIIIIIIII", 0, 0, 0, 0, 0, first_size, 0, 0, 0, 0)
            out += struct.pack(e + "IIIIIIIIII", 0, 7, 2, 0, notes_off, len(notes), 0, 0, a, 0)
    else:
        if is64:
            out += struct.pack(e + "IIQQQQQQ", 4, 4, notes_off, 0, 0, len(notes), len(notes), a)
        else:
            out += struct.pack(e + "IIIIIIII", 4, notes_off, 0, 0, len(notes), len(notes), 4, a)
    return bytes(out)


for is64 in (False, True):
    for msb in (False, True):
        put("file_version", "elf%d_%s" % (64 if is64 else 32, "msb" if msb else "lsb"),
            elf(is64, msb, version_note(0x30001, 12, msb)))
put("file_version", "aligned8_after_another",
    elf(True, False, note(b"ab\0", 7, b"x" * 5, False, 8) + version_note(0xB0014, 0x1E0028, False, 8), 8))
put("file_version", "segments_only", elf(True, False, version_note(0x20005, 0xD0007, False), sections=False))
put("file_version", "extended_numbering", elf(True, False, version_note(1 << 16, 0, False), extended=True))
put("file_version", "other_note_only", elf(True, False, note(b"GNU\0", 3, b"\1" * 20, False)))


# ---- what the ICMP sockets deliver -------------------------------------------------------------
def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def icmp(t, code, rest, body):
    msg = struct.pack("!BBH", t, code, 0) + rest + body
    return msg[:2] + struct.pack("!H", checksum(msg)) + msg[4:]


def ipv4(src, dst, payload, ttl=64):
    hdr = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), 1, 0, ttl, 1, 0, src, dst)
    return hdr[:10] + struct.pack("!H", checksum(hdr)) + hdr[12:] + payload


PROBED = bytes([127, 0, 0, 1])
OTHER = bytes([127, 0, 0, 2])
IDENT, SEQ = 0x1234, 0x0102


def prefix(mode, control=0, frm=PROBED):
    return frm + PROBED + struct.pack("!HH", IDENT, SEQ) + bytes([mode, control])


reply = icmp(0, 0, struct.pack("!HH", IDENT, SEQ), bytes(range(48)))
request = icmp(8, 0, struct.pack("!HH", IDENT, SEQ), bytes(range(48)))
unreach = icmp(3, 1, b"\0" * 4, ipv4(OTHER, PROBED, request)[:28])
put("echo_classify", "datagram_reply", prefix(0x80) + reply)
put("echo_classify", "datagram_reply_late",
    prefix(0x80) + icmp(0, 0, struct.pack("!HH", IDENT, SEQ - 1), b"late"))
put("echo_classify", "datagram_reply_other_host", prefix(0x00, frm=OTHER) + reply)
put("echo_classify", "datagram_unreachable", prefix(0x00, frm=OTHER) + unreach)
put("echo_classify", "raw_reply", prefix(0x81) + ipv4(PROBED, PROBED, reply))
put("echo_classify", "raw_time_exceeded",
    prefix(0x01, frm=OTHER) + ipv4(OTHER, OTHER, icmp(11, 0, b"\0" * 4, ipv4(OTHER, PROBED, request)[:28])))
put("echo_classify", "raw_own_request", prefix(0x81) + ipv4(PROBED, PROBED, request))


def cmsg(level, ctype, data):
    length = 16 + len(data)
    return struct.pack("=Qii", length, level, ctype) + data + b"\0" * (align(length, 8) - length)


ee = struct.pack("=IBBBBII", 113, 2, 3, 1, 0, 0, 0)  # EHOSTUNREACH from ICMP, unreachable host
offender = struct.pack("=HH4s8x", 2, 0, OTHER)
control = cmsg(0, 11, ee + offender) + cmsg(1, 35, struct.pack("=qq", 1700000000, 5))
put("echo_classify", "error_queue_icmp", prefix(0x82, len(control)) + control + request)
local = cmsg(0, 11, struct.pack("=IBBBBII", 90, 1, 0, 0, 0, 0, 0))  # EMSGSIZE, local
put("echo_classify", "error_queue_local", prefix(0x82, len(local)) + local + request)


# ICMPv6: the addresses are the four bytes under fd00::/8 (ours fd00::1), the checksum over the
# pseudo-header.
def ula(low):
    return b"\xfd" + b"\0" * 11 + low


def icmp6(src, dst, t, code, rest, body):
    msg = struct.pack("!BBH", t, code, 0) + rest + body
    pseudo = src + dst + struct.pack("!I3xB", len(msg), 58)
    return msg[:2] + struct.pack("!H", checksum(pseudo + msg)) + msg[4:]


def ipv6(src, dst, payload, next_header=58):
    return struct.pack("!IHBB16s16s", 6 << 28, len(payload), next_header, 64, src, dst) + payload


US6 = ula(bytes([0, 0, 0, 1]))
reply6 = icmp6(ula(PROBED), US6, 129, 0, struct.pack("!HH", IDENT, SEQ), bytes(range(48)))
request6 = icmp6(US6, ula(PROBED), 128, 0, struct.pack("!HH", IDENT, SEQ), bytes(range(48)))
put("echo_classify", "icmp6_raw_reply", prefix(0x83) + reply6)
put("echo_classify", "icmp6_datagram_reply", prefix(0xC3) + reply6)
put("echo_classify", "icmp6_raw_too_big",
    prefix(0x03, frm=OTHER) + icmp6(ula(OTHER), US6, 2, 0, struct.pack("!I", 1280),
                                    ipv6(US6, ula(PROBED), request6)))
hop = bytes([58, 0]) + b"\0" * 6  # hop-by-hop options, then ICMPv6
put("echo_classify", "icmp6_raw_unreachable_ext",
    prefix(0x03, frm=OTHER) + icmp6(ula(OTHER), US6, 1, 3, b"\0" * 4,
                                    ipv6(US6, ula(PROBED), hop + request6, next_header=0)))
