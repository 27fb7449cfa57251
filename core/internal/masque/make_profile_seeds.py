#!/usr/bin/env python3
# Writes the seed inputs of nv_profile_fuzz: a first byte (bits 0-1 the profile: IPv4,
# IPv6, both, 64 addresses; bit 2 the server's direction; bit 3 a capsule payload instead of a
# packet, its type 1 + bits 4-5) and then the packet or the payload.
import os, socket, struct

def csum(b):
    if len(b) % 2: b += b'\0'
    s = sum(struct.unpack('!%dH' % (len(b) // 2), b))
    while s >> 16: s = (s & 0xffff) + (s >> 16)
    return (~s) & 0xffff

def a4(s): return socket.inet_pton(socket.AF_INET, s)
def a6(s): return socket.inet_pton(socket.AF_INET6, s)

def ip4(src, dst, payload, ttl=64, good=True):
    h = struct.pack('!BBHHHBBH4s4s', 0x45, 0, 20 + len(payload), 1, 0, ttl, 17, 0, a4(src), a4(dst))
    c = csum(h) ^ (0 if good else 1)
    return h[:10] + struct.pack('!H', c) + h[12:] + payload

def ip6(src, dst, payload, hop=64):
    return struct.pack('!IHBB16s16s', 0x60000000, len(payload), 17, hop, a6(src), a6(dst)) + payload

def assign(*entries):
    out = b''
    for addr, plen in entries:
        out += b'\0' + (bytes([4]) + a4(addr) if '.' in addr else bytes([6]) + a6(addr)) + bytes([plen])
    return out

udp = struct.pack('!HHHH', 5000, 4000, 12, 0) + b'ping'
seeds = {
    'read_v4': bytes([0]) + ip4('8.8.8.8', '10.0.0.2', udp),
    'write_v4': bytes([0]) + ip4('10.0.0.2', '8.8.8.8', udp),
    'bad_checksum_v4': bytes([0]) + ip4('8.8.8.8', '10.0.0.2', udp, good=False),
    'ttl1_v6': bytes([1]) + ip6('fd00::2', '2001:4860::8888', udp, hop=1),
    'server_both_v6': bytes([2 | 4]) + ip6('2a00::1', 'fd00::2', udp),
    'assign_both': bytes([2 | 8]) + assign(('10.0.0.2', 32), ('fd00::2', 128)),
    'assign_repeated': bytes([3 | 8]) + assign(('10.0.1.1', 32), ('10.0.1.1', 32)),
    'routes_v4': bytes([0 | 8 | (2 << 4)]) + bytes([4]) + a4('0.0.0.0') + a4('255.255.255.255') + b'\0',
}
here = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'profile_fuzz_corpus')
os.makedirs(here, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(here, name), 'wb') as f: f.write(data)
