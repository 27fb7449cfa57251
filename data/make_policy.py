#!/usr/bin/env python3
"""Regenerates the embedded routing policy (domains.txt, ipv4.txt, ipv6.txt, manifest.json).

Sources, from Debian packages (developer tool only; CI builds the committed files):
  tor-geoipdb   /usr/share/tor/geoip, /usr/share/tor/geoip6  (ranges with country "RU")
  publicsuffix  /usr/share/publicsuffix/public_suffix_list.dat (rules under ru, su, рф)
plus extra-domains.txt beside this script (hand-picked Russian services under other zones).
"""

import argparse
import hashlib
import ipaddress
import json
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ZONES = ("ru", "su", "xn--p1ai")
LABEL = re.compile(r"^[a-z0-9_-]{1,63}$")


def canonical(name):
    name = name.strip().rstrip(".").lower()
    labels = []
    for label in name.split("."):
        if any(ord(ch) >= 0x80 for ch in label):
            label = label.encode("idna").decode("ascii")
        if not LABEL.match(label):
            raise ValueError("bad name %r" % name)
        labels.append(label)
    out = ".".join(labels)
    if len(out) > 253:
        raise ValueError("name too long %r" % name)
    return out


def psl_rules(path):
    rules = set()
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("//", 1)[0].strip()
            if not line or line.startswith("!"):
                continue  # exceptions only narrow a wildcard; the zone stays domestic
            if line.startswith("*."):
                line = line[2:]
            name = canonical(line)
            if name.split(".")[-1] in ZONES:
                rules.add(("domain", name))
    return rules


def extra_rules(path):
    rules = set()
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            matcher, _, name = line.partition(":")
            if matcher not in ("domain", "full"):
                raise ValueError("bad rule %r" % line)
            rules.add((matcher, canonical(name)))
    return rules


def geoip_ranges(path, v6):
    out = []
    with open(path, encoding="ascii") as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            start, end, country = line.split(",")
            if country != "RU":
                continue
            if v6:
                lo, hi = ipaddress.IPv6Address(start), ipaddress.IPv6Address(end)
            else:
                lo, hi = ipaddress.IPv4Address(int(start)), ipaddress.IPv4Address(int(end))
            out.append((lo, hi))
    return out


def prefixes(ranges):
    nets = []
    for lo, hi in ranges:
        nets.extend(ipaddress.summarize_address_range(lo, hi))
    # collapse_addresses merges neighbours and drops nested prefixes, in ascending order.
    return list(ipaddress.collapse_addresses(nets))


def package_version(name):
    try:
        return subprocess.run(["dpkg-query", "-W", "-f=${Version}", name], check=True,
                              capture_output=True, text=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return ""


def write(path, lines):
    data = "".join(line + "\n" for line in lines).encode("ascii")
    with open(path, "wb") as f:
        f.write(data)
    return {"bytes": len(data), "records": len(lines), "sha256": hashlib.sha256(data).hexdigest()}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--geoip", default="/usr/share/tor/geoip")
    ap.add_argument("--geoip6", default="/usr/share/tor/geoip6")
    ap.add_argument("--psl", default="/usr/share/publicsuffix/public_suffix_list.dat")
    ap.add_argument("--extra", default=os.path.join(HERE, "extra-domains.txt"))
    ap.add_argument("--out", default=HERE)
    args = ap.parse_args()

    rules = psl_rules(args.psl) | extra_rules(args.extra)
    domains = ["%s:%s" % (m, n) for m, n in sorted(rules, key=lambda r: (r[1], r[0]))]
    v4 = [str(n) for n in prefixes(geoip_ranges(args.geoip, False))]
    v6 = [str(n) for n in prefixes(geoip_ranges(args.geoip6, True))]

    files = {
        "domains.txt": write(os.path.join(args.out, "domains.txt"), domains),
        "ipv4.txt": write(os.path.join(args.out, "ipv4.txt"), v4),
        "ipv6.txt": write(os.path.join(args.out, "ipv6.txt"), v6),
    }
    digest = hashlib.sha256("".join(files[n]["sha256"] for n in ("domains.txt", "ipv4.txt", "ipv6.txt"))
                            .encode("ascii")).hexdigest()
    manifest = {
        "schema": 1,
        "version": digest[:20],
        "files": files,
        "source": {
            "addresses": {"package": "tor-geoipdb", "version": package_version("tor-geoipdb"),
                          "files": [args.geoip, args.geoip6], "country": "RU", "license": "CC-BY-SA-4.0"},
            "domains": {"package": "publicsuffix", "version": package_version("publicsuffix"),
                        "file": args.psl, "zones": list(ZONES), "license": "MPL-2.0",
                        "extra": os.path.basename(args.extra)},
        },
    }
    with open(os.path.join(args.out, "manifest.json"), "w", encoding="ascii") as f:
        json.dump(manifest, f, indent=2)
        f.write("\n")
    for name, entry in files.items():
        print("%s: %d records, %d bytes" % (name, entry["records"], entry["bytes"]), file=sys.stderr)


if __name__ == "__main__":
    main()
