#!/usr/bin/env python3
"""Regenerates resources/china-ipv4.txt, the China IPv4 list that the network
extension ships and verifies by size and SHA-256.

Source: the npm package @ip-location-db/asn-country (its IPv4 CSV, built from
the NRO's RIR delegation statistics). The package is fetched by npm into a
temporary folder; nothing is installed. CI never runs this script.

Steps: take the rows for CN, merge them into the minimal cover of canonical
CIDR blocks, then split blocks in half (smallest prefix first, lowest address
on ties) until the list holds exactly LINES blocks. The covered address set is
asserted to stay the same. Lines are sorted by address, LF-terminated.

After a regeneration, put the printed digest into
extension/policy/china_list_digest.cpp (kChinaListSHA256).
"""
import argparse
import hashlib
import heapq
import os
import subprocess
import sys
import tarfile
import tempfile

PACKAGE = "@ip-location-db/asn-country"
VERSION = "2.3.2026061719"
CSV_NAME = "package/asn-country-ipv4.csv"
COUNTRY = "CN"
LINES = 5517
SIZE_LIMIT = 256000  # the list must be smaller than this


def parse_ipv4(text):
    parts = text.split(".")
    if len(parts) != 4 or any(not p.isdigit() or str(int(p)) != p or int(p) > 255 for p in parts):
        raise ValueError(f"not a dotted IPv4 address: {text!r}")
    value = 0
    for p in parts:
        value = (value << 8) | int(p)
    return value


def format_ipv4(value):
    return ".".join(str((value >> s) & 0xFF) for s in (24, 16, 8, 0))


def merge_intervals(intervals):
    """Sorted, disjoint, non-adjacent inclusive intervals covering the input."""
    merged = []
    for start, end in sorted(intervals):
        if merged and start <= merged[-1][1] + 1:
            merged[-1][1] = max(merged[-1][1], end)
        else:
            merged.append([start, end])
    return [tuple(m) for m in merged]


def cover(start, end):
    """Minimal list of canonical CIDR blocks (address, prefix) covering [start, end]."""
    blocks = []
    while start <= end:
        size = start & -start if start else 1 << 32
        while size > end - start + 1:
            size >>= 1
        blocks.append((start, 32 - size.bit_length() + 1))
        start += size
    return blocks


def split_to(blocks, count):
    """Halves blocks, smallest prefix first and lowest address on ties, until count."""
    heap = [(prefix, address) for address, prefix in blocks]
    heapq.heapify(heap)
    while len(heap) < count:
        prefix, address = heapq.heappop(heap)
        if prefix >= 32:
            raise SystemExit("gen-china-list: cannot split a /32 block")
        half = 1 << (31 - prefix)
        heapq.heappush(heap, (prefix + 1, address))
        heapq.heappush(heap, (prefix + 1, address + half))
    return sorted((address, prefix) for prefix, address in heap)


def covered(blocks):
    return merge_intervals((a, a + (1 << (32 - p)) - 1) for a, p in blocks)


def fetch_csv(workdir):
    subprocess.run(["npm", "pack", "--silent", f"{PACKAGE}@{VERSION}", "--pack-destination", workdir],
                   check=True, stdout=subprocess.DEVNULL)
    archives = [f for f in os.listdir(workdir) if f.endswith(".tgz")]
    if len(archives) != 1:
        raise SystemExit("gen-china-list: npm pack did not leave exactly one archive")
    with tarfile.open(os.path.join(workdir, archives[0])) as tar:
        member = tar.getmember(CSV_NAME)
        return tar.extractfile(member).read().decode("ascii")


def build(csv_text):
    intervals = []
    for number, line in enumerate(csv_text.splitlines(), 1):
        if not line:
            continue
        fields = line.split(",")
        if len(fields) != 3:
            raise SystemExit(f"gen-china-list: line {number}: expected three fields")
        if fields[2] != COUNTRY:
            continue
        start, end = parse_ipv4(fields[0]), parse_ipv4(fields[1])
        if end < start:
            raise SystemExit(f"gen-china-list: line {number}: range ends before it starts")
        intervals.append((start, end))
    merged = merge_intervals(intervals)
    minimal = [b for start, end in merged for b in cover(start, end)]
    if len(minimal) > LINES:
        raise SystemExit(f"gen-china-list: minimal cover has {len(minimal)} blocks, more than {LINES}")
    blocks = split_to(minimal, LINES)
    assert len(blocks) == LINES
    assert covered(blocks) == merged, "splitting changed the covered address set"
    for address, prefix in blocks:
        assert 0 <= prefix <= 32 and address & ((1 << (32 - prefix)) - 1) == 0
    text = "".join(f"{format_ipv4(a)}/{p}\n" for a, p in blocks).encode("ascii")
    if len(text) >= SIZE_LIMIT:
        raise SystemExit(f"gen-china-list: list has {len(text)} bytes, not below {SIZE_LIMIT}")
    return text, len(minimal)


def main():
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--csv", help="use this asn-country-ipv4.csv instead of fetching the package")
    parser.add_argument("--output", default=os.path.join(top, "resources", "china-ipv4.txt"))
    args = parser.parse_args()
    if args.csv:
        with open(args.csv, encoding="ascii") as f:
            csv_text = f.read()
    else:
        with tempfile.TemporaryDirectory(prefix="gen-china-list.") as workdir:
            csv_text = fetch_csv(workdir)
    text, minimal = build(csv_text)
    with open(args.output, "wb") as f:
        f.write(text)
    print(f"{args.output}: {LINES} lines ({minimal} in the minimal cover), {len(text)} bytes")
    print(f"sha256 {hashlib.sha256(text).hexdigest()}")


if __name__ == "__main__":
    sys.exit(main())
