#!/usr/bin/env python3
"""Turns the captures of capture-corpus.sh into fuzz seeds, and writes the
hand-made seeds: the parser and formatter targets', and the hand-* packets
of ping_reply and tracepath_reader.

Each packet seed is the target's context block (how the run was set up,
taken from the request the product had just sent) followed by the bytes the
product's socket would have delivered: the IPv4 datagram for raw ICMP
sockets, the ICMP message for datagram ones, the ARP message (Ethernet
header stripped, fill kept) for the packet socket. The layouts are those of
fuzz/*.cpp.

    make-seeds.py CAPTURE_DIR CORPUS_DIR   (packet seeds and hand-made seeds)
    make-seeds.py --hand CORPUS_DIR        (hand-made seeds only; captured ones stay)
"""
import hashlib
import os
import struct
import sys
from collections import defaultdict

MS_PER_DAY = 86_400_000
PER_KIND = 2        # seeds kept per (capture, message kind, length)
PER_TARGET = 40     # captured ones; the hand-made ones come on top
HAND_TARGETS = ("cli_parser", "formatters")  # no captured seeds


def ip4(b):
    return b"\x00" + bytes(b)


def read_pcap(path):
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 24:
        return []
    magic = struct.unpack("<I", data[:4])[0]
    endian = "<" if magic in (0xA1B2C3D4, 0xA1B23C4D) else ">"
    nano = magic in (0xA1B23C4D, 0x4D3CB2A1)
    frames, at = [], 24
    while at + 16 <= len(data):
        sec, frac, incl, _ = struct.unpack(endian + "IIII", data[at:at + 16])
        at += 16
        frames.append((sec * 1_000_000_000 + (frac if nano else frac * 1000), data[at:at + incl]))
        at += incl
    return frames


class Frame:
    def __init__(self, t, raw):
        self.t, self.raw = t, raw
        self.src_mac = raw[6:12]
        self.ethertype = struct.unpack(">H", raw[12:14])[0] if len(raw) >= 14 else 0
        self.l3 = raw[14:]
        self.ip = None
        if self.ethertype == 0x0800 and len(self.l3) >= 20:
            ihl = (self.l3[0] & 0x0F) * 4
            total = struct.unpack(">H", self.l3[2:4])[0]
            self.ip = self.l3[:total]  # without Ethernet fill
            self.ihl, self.ttl, self.proto = ihl, self.ip[8], self.ip[9]
            self.src, self.dst = self.ip[12:16], self.ip[16:20]
            self.l4 = self.ip[ihl:]

    def icmp(self):
        return self.ip is not None and self.proto == 1 and len(self.l4) >= 8

    def udp(self):
        return self.ip is not None and self.proto == 17 and len(self.l4) >= 8


class Corpus:
    def __init__(self, root, hand_only=False):
        self.root = root
        self.hand_only = hand_only  # keep the captured seeds already there
        self.seeds = defaultdict(dict)  # target -> name -> bytes
        self.kinds = defaultdict(int)
        self.capture_of = {}
        self.names = defaultdict(int)

    def add(self, target, capture, kind, blob, packet_len):
        key = (target, capture, kind, packet_len)
        if self.kinds[key] >= PER_KIND:
            return
        self.kinds[key] += 1
        self.names[(target, capture, kind)] += 1
        name = f"{capture}-{kind}-{self.names[(target, capture, kind)]}"
        self.seeds[target][name] = blob
        self.capture_of[(target, name)] = capture

    def write(self):
        for target, seeds in self.seeds.items():
            folder = os.path.join(self.root, target)
            os.makedirs(folder, exist_ok=True)
            for old in os.listdir(folder):
                if not self.hand_only or target in HAND_TARGETS or old.startswith("hand-"):
                    os.remove(os.path.join(folder, old))
            # Round robin over the captures, so a cap keeps every scenario.
            by_capture = defaultdict(list)
            for name in sorted(seeds):
                by_capture[self.capture_of.get((target, name), name)].append(name)
            order = []
            while any(by_capture.values()):
                for names in by_capture.values():
                    if names:
                        order.append(names.pop(0))
            seen, capped = set(), 0
            for name in order:
                blob = seeds[name]
                digest = hashlib.sha1(blob).digest()
                hand = name.startswith("hand-")
                if digest in seen or (not hand and capped >= PER_TARGET):
                    continue
                seen.add(digest)
                capped += 0 if hand else 1
                with open(os.path.join(folder, name), "wb") as f:
                    f.write(blob)
            print(f"{target}: {len(seen)} seeds", file=sys.stderr)


def replies(frames, ours, loopback, request_type):
    """(request, frame) for every ICMP frame our socket would have read, with
    the request sent last before it. On loopback a raw socket reads our own
    requests too."""
    request = None
    for f in frames:
        if not f.icmp():
            continue
        mine = loopback or f.src_mac == ours
        if mine and f.l4[0] == request_type:
            request = f
            if not loopback:
                continue
        elif mine and not loopback:
            continue
        if request is not None:
            yield request, f


def ping_seeds(corpus, capture, frames, ours, loopback, datagram):
    for request, f in replies(frames, ours, loopback, 8):
        icmp = f.l4
        ident, seq = struct.unpack(">HH", request.l4[4:8])
        rtt = max(0, f.t - request.t)
        kind = f"t{icmp[0]}c{icmp[1]}"
        def head(flags, queued=b"\x00" * 6 + ip4(b"\x00" * 4)):
            return (struct.pack(">BHH", flags, ident, seq) + ip4(request.dst) + ip4(f.src)
                    + struct.pack(">HBqI", 0, f.ttl, rtt, 0) + queued)
        if datagram:
            if icmp[0] != 0:
                continue  # errors reach a datagram socket through its error queue
            corpus.add("ping_reply", capture, kind, head(0b011) + bytes(icmp), len(icmp))
        else:
            corpus.add("ping_reply", capture, kind, head(0b010) + bytes(f.ip), len(f.ip))
            if icmp[0] in (3, 11):
                tracepath_seed(corpus, capture, f, 0, request.dst)
                # What a datagram socket's error queue gives for the same
                # error: its type, code, info and sender, then the ICMP part
                # of our request as quoted.
                quoted = icmp[8:]
                inner = quoted[(quoted[0] & 0x0F) * 4:] if quoted else b""
                queued = struct.pack(">BBI", icmp[0], icmp[1], struct.unpack(">I", icmp[4:8])[0]) + ip4(f.src)
                corpus.add("ping_reply", capture, "errqueue-" + kind, head(0b1011, queued) + bytes(inner), len(inner))


def clockdiff_seeds(corpus, capture, frames, ours, loopback):
    for request, f in replies(frames, ours, loopback, 13):
        icmp = f.l4
        ident, seq = struct.unpack(">HH", request.l4[4:8])
        local = (f.t // 1_000_000) % MS_PER_DAY
        kind = f"t{icmp[0]}c{icmp[1]}"
        head = struct.pack(">BHHII", 0, seq, ident, local, 0) + ip4(f.src) + ip4(request.dst)
        corpus.add("clockdiff_reply", capture, kind, head + bytes(f.ip), len(f.ip))


def arping_seeds(corpus, capture, frames, ours):
    target = None
    for f in frames:
        if f.ethertype != 0x0806 or len(f.l3) < 8:
            continue
        arp = f.l3
        op = struct.unpack(">H", arp[6:8])[0]
        if f.src_mac == ours:
            if op == 1 and len(arp) >= 28:
                target = arp[24:28]
                corpus.add("arping_reply", capture, "own-request", bytes(target) + bytes(arp), len(arp))
            continue
        if target is None:
            continue
        corpus.add("arping_reply", capture, f"op{op}", bytes(target) + bytes(arp), len(arp))


def probe_script(steps):
    """The IPv4 probe script of tracepath_reader: ("sent", ttl, length),
    ("failed",) or ("copy", ttl, length, identification)."""
    out = u8(len(steps))
    for step in steps:
        if step[0] == "sent":
            out += u8(0) + u8(step[1]) + u16(step[2])
        elif step[0] == "failed":
            out += u8(1)
        else:
            out += u8(2) + u8(step[1]) + u16(step[2]) + u16(step[3])
    return out


def tracepath_seed(corpus, capture, f, port, destination, probe=None):
    icmp = f.l4
    kind = f"t{icmp[0]}c{icmp[1]}"
    steps = []
    if probe is not None:
        # The probe went out, and the kernel queued its copy.
        ident = struct.unpack(">H", probe.ip[4:6])[0]
        steps = [("sent", probe.ttl, len(probe.ip)), ("copy", probe.ttl, len(probe.ip), ident)]
    head = u8(0) + ip4(f.src) + u16(port) + ip4(destination) + probe_script(steps)
    datagram = bytes(f.ip)  # read whole: the checksum covers all of it
    corpus.add("tracepath_reader", capture, kind, head + datagram, len(datagram))


def tracepath_seeds(corpus, capture, frames, ours):
    probe = None
    for f in frames:
        if f.udp() and f.src_mac == ours:
            probe = f
        elif f.icmp() and f.src_mac != ours and f.l4[0] in (3, 11) and probe is not None:
            tracepath_seed(corpus, capture, f, struct.unpack(">H", probe.l4[0:2])[0], probe.dst, probe)


def packet_seeds(corpus, captures):
    for name in sorted(os.listdir(captures)):
        if not name.endswith(".pcap"):
            continue
        capture = name[:-5]
        frames = [Frame(t, raw) for t, raw in read_pcap(os.path.join(captures, name))]
        if not frames:
            print(f"{capture}: nothing captured", file=sys.stderr)
            continue
        loopback = "loopback" in capture
        # The product sends first, so the first frame is from our side.
        ours = frames[0].src_mac
        if capture.startswith("ping-"):
            ping_seeds(corpus, capture, frames, ours, loopback, capture.startswith("ping-dgram"))
        elif capture.startswith("clockdiff-"):
            clockdiff_seeds(corpus, capture, frames, ours, loopback)
        elif capture.startswith("arping-"):
            arping_seeds(corpus, capture, frames, ours)
        elif capture.startswith("tracepath-"):
            tracepath_seeds(corpus, capture, frames, ours)


CLI_SEEDS = {
    "empty": [],
    "ping": ["ping", "192.0.2.1"],
    "ping-all": ["ping", "-c", "3", "-i", "0.2", "-W", "1e-3", "-s", "1000", "-t", "64", "-q", "-n", "-w", "5",
                 "-4", "--json", "192.0.2.1"],
    "ping-long-equals": ["ping", "--count=5", "--ttl=255", "--interval=0.5", "--json-stream", "host.example"],
    "ping-bad-numbers": ["ping", "-c", "-1", "-i", "nan", "-W", "1e400", "-s", "0x10", "x"],
    "ping-repeat": ["ping", "-c", "1", "-c", "2", "192.0.2.1"],
    "ping-huge-interval": ["ping", "-i", "18446744073709551616", "192.0.2.1"],
    "ping-tiny-interval": ["ping", "-i", "1e-320", "-W", "0.0000000005", "192.0.2.1"],
    "ping-many": ["ping", "-g", "198.51.100.0/30", "--rate", "2000", "-f", "-", "192.0.2.1", "2001:db8::1"],
    "ping-prefix-bad": ["ping", "-4", "-g", "2001:db8::1/64", "--rate", "0", "-f", ""],
    "arping": ["arping", "-I", "eth0", "-c", "1", "-w", "0.5", "-f", "-q", "-D", "-s", "192.0.2.1", "192.0.2.2"],
    "arping-bad-ip": ["arping", "-I", "eth0", "192.0.2", "-s", "::1"],
    "tracepath": ["tracepath", "-n", "-b", "-l", "1500", "-m", "30", "-p", "33434", "--json", "203.0.113.9"],
    "tracepath-range": ["tracepath", "-m", "256", "-p", "65536", "-l", "99999999999999999999", "x"],
    "clockdiff": ["clockdiff", "-c", "4294967295", "--json", "192.0.2.1"],
    "help": ["help"],
    "help-topic": ["help", "tracepath"],
    "help-bad": ["help", "nope"],
    "sub-help": ["ping", "--help"],
    "version": ["--version"],
    "unknown": ["frobnicate", "-x", "--", "-c"],
    "dash-dash": ["ping", "--", "-c"],
    "utf8": ["ping", "h\u00f6st\u2028", "-c", "\u0661"],
}


def cli_seeds(corpus):
    for name, words in CLI_SEEDS.items():
        blob = b"\x00".join(w.encode("utf-8") for w in words)
        corpus.seeds["cli_parser"][name] = blob
    corpus.seeds["cli_parser"]["invalid-utf8"] = b"ping\x00\xff\xfe\x80host\x00-c\x00\xc0\xaf"


def s(text):
    b = text if isinstance(text, bytes) else text.encode("utf-8")
    return bytes([len(b)]) + b


def u8(v): return struct.pack(">B", v)
def u16(v): return struct.pack(">H", v)
def u32(v): return struct.pack(">I", v)
def u64(v): return struct.pack(">Q", v)
def i64(v): return struct.pack(">q", v)
def f64(v): return struct.pack(">d", v)  # the target reads u64 bits big-endian
def ipv4(a): return b"\x00" + bytes(int(x) for x in a.split("."))
def ipv6(b16, scope=0): return bytes([1 | (scope << 4)]) + b16


def formatter_seeds(corpus):
    PING, ARPING, TRACEPATH, CLOCKDIFF = range(4)

    def settings(checked, command, payload=56, target="", bits=0, arping=("192.0.2.2", "192.0.2.1"),
                 interface="veth0", names=(), many=False):
        out = u8((1 if checked else 0) | (2 if many else 0)) + u8(command) + u64(payload) + s(target) + u8(bits)
        out += ipv4(arping[0]) + ipv4(arping[1]) + s(interface)
        out += u8(len(names))
        for n in names:
            out += (u8(1) + s(n)) if n is not None else u8(0)
        return out

    summary = (u8(5) + u64(4) + u64(3) + f64(25.0) + u64(3003) + u8(1) + u64(45) + u8(1) + u64(53)
               + u8(1) + u64(61) + u8(1) + u64(8) + s("192.0.2.1"))
    ping = (u8(4) + s("far.example") + u8(1) + ipv4("192.0.2.2")
            + u8(1) + u16(1) + u64(45) + u8(64) + u64(64) + ipv4("192.0.2.2")
            + u8(2) + u16(2)
            + u8(3) + u16(3) + u8(11) + u8(0) + s("Time to live exceeded")
            + summary)
    seeds = corpus.seeds["formatters"]
    seeds["ping-names"] = settings(True, PING, 56, "far.example", 2, names=["far.example", None]) + ping
    seeds["ping-hostile-names"] = (settings(True, PING, 56, "x", 2, names=["\u00e9", b"\xc2\x9b\xff\\", "\x1b[31mred\x1b[0m"])
                                   + ping)
    seeds["ping-quiet-no-times"] = settings(False, PING, 0, "a\nb", 1) + ping
    seeds["ping-huge-payload"] = settings(False, PING, 2**64 - 1, "\x00") + ping
    nan_summary = (u8(5) + u64(2**64 - 1) + u64(0) + f64(float("nan")) + u64(0) + u8(0) * 4 + s("d"))
    inf_summary = (u8(5) + u64(1) + u64(1) + f64(float("inf")) + u64(1) + u8(1) + u64(2**64 - 1) + u8(0) * 3
                   + s(b"\xff"))
    seeds["summaries-odd-numbers"] = settings(False, PING) + nan_summary + inf_summary
    arp = (u8(0) + u16(0) + u64(28)
           + u8(6) + u16(0) + u64(412) + s("02:00:00:00:00:01") + ipv4("192.0.2.2")
           + u8(7) + u16(0) + s("02:00:00:00:0D:01") + ipv4("192.0.2.2")
           + u8(2) + u16(1)
           + u8(5) + u64(2) + u64(1) + f64(50.0) + u64(1000) + u8(0) * 4 + s("192.0.2.2"))
    seeds["arping"] = settings(True, ARPING) + arp
    seeds["arping-quiet"] = settings(True, ARPING, bits=1, interface="\x1b[2J") + arp
    hop = (u8(8) + u8(1) + u8(1) + ipv4("198.51.100.1") + u8(1) + s("r1.example") + u8(1) + u64(210)
           + u8(0) + u8(0) + u8(0)
           + u8(8) + u8(2) + u8(0) + u8(0) + u8(0) + u8(0) + u8(0) + u8(0)
           + u8(8) + u8(3) + u8(1) + ipv4("203.0.113.9") + u8(1) + s(b"\x1b]0;title\x07\\\xe2\x80")
           + u8(1) + u64(388) + u8(1) + u32(1280) + u8(1) + u32(0xFFFFFFFE) + u8(1)
           + u8(8) + u8(255) + u8(1) + ipv6(bytes.fromhex("fe800000000000000000000000000001"), 1)
           + u8(1) + s("h\u00f6p" * 20) + u8(0) + u8(1) + u32(65535) + u8(0) + u8(0)
           + u8(9) + u32(1280) + u8(3) + u8(3))
    seeds["tracepath"] = settings(True, TRACEPATH) + hop
    # Names carrying every kind of escaped code point: C1, bidi override and
    # isolate, a tag, a variation selector, fillers, the Braille blank, DEL.
    hidden = ("a\u009b\u202e\u2066\U000e0001\ufe0f\u3164\u115f\u2800\u00ad\u034f\u206a\x7fz",
              "\U000e0100\U0001d173\U00013430\u0600\u2028\ufeff\ufffb\U000e0fff")
    hidden_hops = b"".join(u8(8) + u8(t) + u8(1) + ipv4(f"198.51.100.{t}") + u8(1) + s(name) + u8(1) + u64(210)
                           + u8(0) * 5 for t, name in enumerate(hidden, 1))
    seeds["tracepath-hidden-names"] = settings(True, TRACEPATH) + hidden_hops
    clock = (u8(10) + u8(1) + i64(-1500000) + u8(1) + u64(3000) + u32(10)
             + u8(10) + u8(1) + i64(-2**63) + u8(1) + u64(2**64 - 1) + u32(1)
             + u8(10) + u8(0) + u8(0) + u32(0))  # no sample: nothing measured
    seeds["clockdiff"] = settings(True, CLOCKDIFF, target="192.0.2.1") + clock
    seeds["dns-v6"] = (settings(False, PING, 56, "v6.example") + u8(4) + s("v6.example") + u8(3)
                       + ipv6(bytes.fromhex("20010db8000000000000000000000001")) + ipv4("0.0.0.0")
                       + ipv6(bytes(16)))
    # A run of many (mode bit 1: events about one target end in its index,
    # 0xff for none): the list (a name with a space, an escape and a bidi
    # override), replies, late and duplicate ones, errors, each target's
    # summary, one about a target the list does not hold, and the totals.
    def reply(kind, seq, rtt, addr, target):
        return u8(kind) + u16(seq) + u64(rtt) + u8(64) + u64(64) + addr + u8(target)
    v6 = ipv6(bytes.fromhex("20010db8000000000000000000000007"))
    target_summary = (lambda tx, rx, loss, rtts, late, dups, target:
                      u8(14) + u64(tx) + u64(rx) + f64(loss) + u64(9000)
                      + b"".join(u8(1) + u64(v) if v is not None else u8(0) for v in rtts)
                      + u64(late) + u64(dups) + u8(target))
    many = (u8(11) + u8(3) + s("web1") + ipv4("198.51.100.7") + s("a b\x1b\u202e") + v6
            + s("198.51.100.8") + ipv4("198.51.100.8")
            + u8(0) + u16(1) + u64(64) + u8(0)
            + reply(1, 1, 52, ipv4("198.51.100.7"), 0)
            + u8(2) + u16(1) + u8(2)
            + u8(3) + u16(2) + u8(3) + u8(1) + s("Destination Host Unreachable (from 198.51.100.1)") + u8(2)
            + reply(12, 1, 1052000, ipv4("198.51.100.8"), 2)
            + reply(13, 1, 60, v6, 1)
            + reply(1, 3, 40, ipv4("192.0.2.1"), 0xFF)
            + target_summary(10, 9, 10.0, (41, 52, 70, 8), 1, 0, 0)
            + target_summary(10, 10, 0.0, (40, 60, 80, 9), 0, 1, 1)
            + target_summary(10, 0, 100.0, (None,) * 4, 1, 0, 2)
            + target_summary(1, 0, 100.0, (None,) * 4, 0, 0, 9)
            + u8(15) + u64(3) + u64(2) + u64(1) + u64(30) + u64(19) + u64(1) + u64(1) + u64(1))
    seeds["many"] = settings(True, PING, 56, "web1", many=True) + many
    seeds["many-quiet-no-times"] = settings(True, PING, 0, "web1", bits=1, many=True) + many


def internet_checksum(b):
    b = bytes(b) + (b"\x00" if len(b) % 2 else b"")
    total = sum(struct.unpack(f">{len(b) // 2}H", b))
    while total > 0xFFFF:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def ipv4_header(src, dst, proto, ttl, length, ident=0):
    return (struct.pack(">BBHHHBBH", 0x45, 0, length, ident, 0x4000, ttl, proto, 0)
            + ipv4(src)[1:] + ipv4(dst)[1:])


def icmp_error_datagram(router, to, type_, code, rest, quote, flip=None):
    """What a raw ICMP socket delivers for a router's error quoting `quote`;
    `flip`: the offset in the ICMP message of a byte whose low bit is
    flipped once the checksum is written."""
    message = bytearray(struct.pack(">BBHI", type_, code, 0, rest) + quote)
    struct.pack_into(">H", message, 2, internet_checksum(message))
    if flip is not None:
        message[flip] ^= 0x01
    return ipv4_header(router, to, 1, 63, 20 + len(message)) + bytes(message)


def packet_hand_seeds(corpus):
    """Errors whose checksum holds and the same with one bit flipped (the
    raw socket hands them over unchecked), the probe matching of
    tracepath's IPv4 reader, and its IPv6 error-queue input (the lab's
    captures are IPv4 only)."""
    host, dest, router = "192.0.2.1", "198.18.9.9", "198.18.1.1"
    probe = ipv4_header(host, dest, 17, 1, 1000, 0x1234) + u16(40000) + u16(33434) + u16(980) + u16(0)
    sent = [("sent", 1, 1000), ("copy", 1, 1000, 0x1234)]
    v4 = {
        "time-exceeded": (router, 11, 0, 0, sent, None),
        "time-exceeded-badsum": (router, 11, 0, 0, sent, 5),
        "frag-needed-badsum": (router, 3, 4, 1400, sent, 2),
        "port-unreachable": (dest, 3, 3, 0, sent, None),
        "port-unreachable-badsum": (dest, 3, 3, 0, sent, 8 + len(probe) - 1),
        # Counted without copies: the first answer names the probe.
        "time-exceeded-counted": (router, 11, 0, 0, [("sent", 1, 1000)], None),
        # An answer to the probe before: the next one's copy is queued.
        "time-exceeded-late": (router, 11, 0, 0, sent + [("sent", 2, 1000), ("copy", 2, 1000, 0x1235)], None),
        "time-exceeded-send-failed": (router, 11, 0, 0, sent + [("failed",)], None),
    }
    for name, (source, type_, code, rest, steps, flip) in v4.items():
        datagram = icmp_error_datagram(source, host, type_, code, rest, probe, flip)
        corpus.seeds["tracepath_reader"]["hand-v4-" + name] = (
            u8(0) + ipv4(source) + u16(40000) + ipv4(dest) + probe_script(steps) + datagram)

    router6 = ipv6(bytes.fromhex("20010db800ff00000000000000000001"))
    dest6 = ipv6(bytes.fromhex("20010db800ff00050000000000000005"))
    v6 = {
        "time-exceeded": (3, 0, 0, router6, 7, u32(7) + bytes(20)),
        "packet-too-big": (2, 0, 1280, router6, 7, u32(7) + bytes(1180)),
        "port-unreachable-late": (1, 4, 0, dest6, 8, u32(7) + bytes(20)),
        "unreachable-short-quote": (1, 3, 0, router6, 7, b"\x00\x00\x07"),
    }
    for name, (type_, code, info, offender, counter, payload) in v6.items():
        corpus.seeds["tracepath_reader"]["hand-v6-" + name] = (
            u8(1) + u8(type_) + u8(code) + u32(info) + offender + u8(1) + u8(62) + u32(counter) + payload)

    ident, seq, target = 0x5151, 7, "192.0.2.2"
    request = bytearray(struct.pack(">BBHHH", 8, 0, 0, ident, seq) + bytes(56))
    struct.pack_into(">H", request, 2, internet_checksum(request))
    quote = ipv4_header(host, target, 1, 1, 20 + len(request), 0x0101) + bytes(request[:8])
    errors = {
        "time-exceeded": (11, 0, None),
        "time-exceeded-badsum": (11, 0, 5),
        "host-unreachable": (3, 1, None),
        "host-unreachable-badsum": (3, 1, 2),
    }
    for name, (type_, code, flip) in errors.items():
        datagram = icmp_error_datagram("198.51.100.2", host, type_, code, 0, quote, flip)
        head = (u8(0b010) + u16(ident) + u16(seq) + ipv4(target) + ipv4("198.51.100.2") + u16(0) + u8(63)
                + i64(250_000) + u32(0) + u8(0) * 6 + ipv4("0.0.0.0"))
        corpus.seeds["ping_reply"]["hand-raw-" + name] = head + datagram


def main():
    hand_only = sys.argv[1] == "--hand"
    corpus = Corpus(sys.argv[-1], hand_only)
    if not hand_only:
        packet_seeds(corpus, sys.argv[1])
    packet_hand_seeds(corpus)
    cli_seeds(corpus)
    formatter_seeds(corpus)
    corpus.write()


if __name__ == "__main__":
    main()
