"""Medians per set (speed ratios with their 25th–75th percentile over masks) from the harness's output (see README.md here): raw /
stored, ns per horizontal run, speed against zstd -1 (paired in rounds), and
for the small masks the count of masks whose stream is larger than today's
version 3. The wide set's medians leave out the 5471 x 7602 map."""

from __future__ import annotations

import statistics
import sys
from collections import defaultdict

LEFT_OUT = {"pciseq_ca1_cells_5471x7602"}


def main(path: str) -> None:
    rows = defaultdict(dict)  # (set, mask) -> codec -> fields
    for line in open(path):
        parts = line.split()
        if len(parts) != 9:
            continue
        s, mask, codec = parts[:3]
        rows[(s, mask)][codec] = [float(x) for x in parts[3:]]
    codecs = []
    for by_codec in rows.values():
        for c in by_codec:
            if c not in codecs:
                codecs.append(c)
    print("| set | codec | raw / stored | dec ns/run | enc ns/run | dec speed / zstd -1 | enc speed / zstd -1 | size / v3 (max) |")
    print("|---|---|---:|---:|---:|---:|---:|---:|")
    for s in ("one-byte", "wide", "small"):
        masks = [k for k in rows if k[0] == s and k[1] not in LEFT_OUT]
        for c in codecs:
            have = [k for k in masks if c in rows[k]]
            if not have:
                continue
            f = lambda i: statistics.median(rows[k][c][i] for k in have)

            def spread(i):
                values = sorted(rows[k][c][i] for k in have)
                if len(values) < 2:
                    return f"{f(i):.2f}"
                q = statistics.quantiles(values, n=4)
                return f"{f(i):.2f} ({q[0]:.2f}–{q[2]:.2f})"

            rel = [rows[k][c][0] / rows[k]["v3"][0] for k in have if "v3" in rows[k]]
            larger = sum(1 for r in rel if r > 1)
            rel_text = f"{statistics.median(rel):.3f} ({max(rel):.3f}; {larger} larger)" if rel else "-"
            if s == "small":
                print(f"| {s} ({len(have)}) | {c} | {f(1):.1f} | - | - | - | - | {rel_text} |")
            else:
                print(f"| {s} ({len(have)}) | {c} | {f(1):.1f} | {f(3):.1f} | {f(2):.1f} | "
                      f"{spread(5)} | {spread(4)} | {rel_text} |")
    for big in LEFT_OUT:
        for k in rows:
            if k[1] == big:
                for c, v in rows[k].items():
                    print(f"| {big} | {c} | {v[1]:.1f} | {v[3]:.1f} | {v[2]:.1f} | {v[5]:.2f} | {v[4]:.2f} | |")


if __name__ == "__main__":
    main(sys.argv[1])
