#!/usr/bin/env python3
# Writes the seed inputs of nv_netstack_fuzz in the harness's format (stack_fuzz.cpp): a
# settings byte, then records of packets (the harness redoes their checksums, so mutations of
# these seeds keep reaching TCP and UDP), clock ticks, active opens and shutdowns.
import os, struct

def csum(b):
    if len(b) % 2: b += b'\0'
    s = sum(struct.unpack('!%dH' % (len(b) // 2), b))
    while s >> 16: s = (s & 0xffff) + (s >> 16)
    return (~s) & 0xffff

A4, B4 = bytes([10, 0, 0, 2]), bytes([203, 0, 113, 9])
A6, B6 = bytes.fromhex('fd000000000000000000000000000002'), bytes.fromhex('20010db8000000000000000000000009')

def ip4(proto, payload, src=A4, dst=B4, ident=1, frag=0):
    h = struct.pack('!BBHHHBBH4s4s', 0x45, 0, 20 + len(payload), ident, frag, 64, proto, 0, src, dst)
    return h[:10] + struct.pack('!H', csum(h)) + h[12:] + payload

def ip6(nh, payload, src=A6, dst=B6):
    return struct.pack('!IHBB16s16s', 0x60000000, len(payload), nh, 64, src, dst) + payload

def pseudo(src, dst, proto, n):
    if len(src) == 4: return src + dst + struct.pack('!BBH', 0, proto, n)
    return src + dst + struct.pack('!IxxxB', n, proto)

def tcp(src, dst, sport, dport, seq, ack, flags, data=b'', opts=b''):
    off = (20 + len(opts)) // 4
    h = struct.pack('!HHIIBBHHH', sport, dport, seq, ack, off << 4, flags, 65535, 0, 0) + opts + data
    c = csum(pseudo(src, dst, 6, len(h)) + h)
    return h[:16] + struct.pack('!H', c) + h[18:]

def udp(src, dst, sport, dport, data):
    h = struct.pack('!HHHH', sport, dport, 8 + len(data), 0) + data
    c = csum(pseudo(src, dst, 17, len(h)) + h) or 0xffff
    return h[:6] + struct.pack('!H', c) + h[8:]

def rec(*pkts, rel=False):
    out = b''
    for p in pkts: out += bytes([0x80 | (0x40 if rel else 0)]) + struct.pack('!H', len(p)) + p
    return out

def connect(port, v6=False): return bytes([0x02 | (0x80 if v6 else 0)]) + struct.pack('!H', port)

TICK = b'\x01'
SHUT = b'\x03'
SYNOPT = bytes([2, 4, 5, 0xb4, 1, 3, 3, 7, 4, 2, 0, 0])
BIGOPT = bytes([2, 4, 0x22, 0xfc, 1, 3, 3, 10, 4, 2, 0, 0])  # MSS 8956, window scale 10
# The settings byte: buffers (bits 0-1), MTU (bits 2-3), a filling owner (bit 4).
SMALL, LARGE = b'\x00', bytes([2 | (2 << 2) | 16])
seeds = {
    'syn4': SMALL + rec(ip4(6, tcp(A4, B4, 40000, 80, 1000, 0, 0x02, opts=SYNOPT))),
    'syn6_data_fin': SMALL + rec(ip6(6, tcp(A6, B6, 40000, 443, 5, 0, 0x02, opts=SYNOPT)),
                                 ip6(6, tcp(A6, B6, 40000, 443, 6, 1, 0x18, b'hello')),
                                 ip6(6, tcp(A6, B6, 40000, 443, 11, 1, 0x11))) + TICK * 8,
    'syn_rst': SMALL + rec(ip4(6, tcp(A4, B4, 1, 2, 7, 0, 0x02)), ip4(6, tcp(A4, B4, 1, 2, 8, 0, 0x04))),
    'stray_ack': SMALL + rec(ip4(6, tcp(A4, B4, 3, 4, 7, 99, 0x10, b'x'))),
    'udp4_udp6': SMALL + rec(ip4(17, udp(A4, B4, 5353, 53, b'\x12\x34query')), ip6(17, udp(A6, B6, 5000, 53, b'q6'))),
    'garbage': SMALL + rec(b'\x45\x00\x00', b'\x60' + b'\0' * 50, bytes(range(256))),
    # Passive open completed (the acknowledgment counts from the stack's sequence number),
    # data both ways, the owner's FIN and the peer's.
    'passive_handshake': SMALL + rec(ip4(6, tcp(A4, B4, 40001, 80, 1000, 0, 0x02, opts=SYNOPT))) +
        rec(ip4(6, tcp(A4, B4, 40001, 80, 1001, 1, 0x10)),
            ip4(6, tcp(A4, B4, 40001, 80, 1001, 1, 0x18, b'request')),
            ip4(6, tcp(A4, B4, 40001, 80, 1008, 101, 0x10)), rel=True) + SHUT +
        rec(ip4(6, tcp(A4, B4, 40001, 80, 1008, 102, 0x11)), rel=True) + TICK * 4,
    # Active opens: SYN-SENT answered by a SYN-ACK, by a reset, and by a bare SYN.
    'active_open4': SMALL + connect(80) +
        rec(ip4(6, tcp(A4, B4, 80, 50000, 5000, 1, 0x12, opts=SYNOPT)),
            ip4(6, tcp(A4, B4, 80, 50000, 5001, 101, 0x18, b'reply')),
            ip4(6, tcp(A4, B4, 80, 50000, 5006, 101, 0x11)), rel=True) + TICK * 8,
    'active_reset': SMALL + connect(81) + rec(ip4(6, tcp(A4, B4, 81, 50000, 0, 1, 0x14)), rel=True),
    'simultaneous_open': SMALL + connect(82) + rec(ip4(6, tcp(A4, B4, 82, 50000, 7000, 0, 0x02, opts=SYNOPT))) +
        rec(ip4(6, tcp(A4, B4, 82, 50000, 7001, 1, 0x10)), rel=True) + TICK * 2,
    # Large buffers and jumbo segments: window scaling both ways, a filled send buffer.
    'active_large6': LARGE + connect(443, v6=True) +
        rec(ip6(6, tcp(A6, B6, 443, 50000, 9, 1, 0x12, opts=BIGOPT)),
            ip6(6, tcp(A6, B6, 443, 50000, 10, 1 + 8936 * 10, 0x10)),
            ip6(6, tcp(A6, B6, 443, 50000, 10, 1 + 8936 * 30, 0x10, b'z' * 4000)), rel=True) + TICK * 3,
    'passive_large4': LARGE + rec(ip4(6, tcp(A4, B4, 40002, 443, 1, 0, 0x02, opts=BIGOPT))) +
        rec(ip4(6, tcp(A4, B4, 40002, 443, 2, 1, 0x10)),
            ip4(6, tcp(A4, B4, 40002, 443, 2, 1, 0x10, b'y' * 8000)),
            ip4(6, tcp(A4, B4, 40002, 443, 8002, 1 + 8956 * 10, 0x10)), rel=True) + TICK * 3,
}
# A UDP datagram in two IPv4 fragments, second first.
body = udp(A4, B4, 9, 9, bytes(range(200)) * 3)
seeds['frag4'] = SMALL + rec(ip4(17, body[1200 // 8 * 8 // 2:], ident=7, frag=(1200 // 8 * 8 // 2) // 8),
                             ip4(17, body[:1200 // 8 * 8 // 2], ident=7, frag=0x2000))
# IPv6: hop-by-hop, then a fragment header holding a whole UDP datagram as two pieces.
u6 = udp(A6, B6, 7, 7, b'z' * 100)
hbh = bytes([44, 0]) + b'\0' * 6
f1 = hbh + bytes([17, 0]) + struct.pack('!HI', 0x0001, 42) + u6[:56]
f2 = bytes([17, 0]) + struct.pack('!HI', 56, 42) + u6[56:]
seeds['frag6'] = SMALL + rec(ip6(0, f1), ip6(44, f2))

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'fuzz_corpus')
for name, data in seeds.items():
    with open(os.path.join(here, name), 'wb') as f: f.write(data)
