"""Counts version 3's coded decisions on the real masks and what two
"copy from the row above" events could take off them, without building
either: the count that bounds how much faster a decoder of the same
decisions could get by coding fewer of them.

The decisions are those of the independent model of the format
(tests/stream_model_v3.py), traced as it encodes each mask as one stretch:
every binary decision with a context, the digits a number model codes
directly left out (they cost a shift, not a decision).

- rest of the row: after each unmoved match (a boundary on its above
  boundary, class 3) of a later row that is not equal to the row above, one
  decision says whether the rest of the row is the above row's: the same
  boundaries from here on and the same labels for the runs from this one
  on. Where it says yes, every decision the row still codes is saved;
  every such test costs one decision.
- unmoved groups: the share of later-row boundaries that are unmoved
  matches whose run keeps the above run's label (the events a count of
  "the next n boundaries as above" would take), and their mean group
  length.

Usage: python bench/v3_prototype/decision_census.py [processes]
"""

from __future__ import annotations

import statistics
import sys
from multiprocessing import Pool
from pathlib import Path

import numpy as np

PROJECT_ROOT = Path(__file__).resolve().parent.parent.parent
sys.path[:0] = [str(PROJECT_ROOT / "bench"), str(PROJECT_ROOT / "tests")]
import stream_model_v3 as model  # noqa: E402
from mask_sets import real_masks, real_masks16  # noqa: E402

# The benchmark's medians leave this map out of the wide set.
LARGEST_WIDE = "pciseq_ca1_cells_5471x7602"

NUMBER_MODELS = {"TABLE_FIRST", "TABLE_GAP", "PLAIN_DISTANCE", "DISTANCE", "NEW_LABEL"}


def is_decision(entry: tuple) -> bool:
    """A traced entry that is a coded decision, not a number's note or a
    directly coded digit."""
    return entry[2] != "direct" and entry[2] not in NUMBER_MODELS


class CensusEncoder(model.StretchEncoder):
    """The model's stretch encoder, counting per later row."""

    def __init__(self) -> None:
        super().__init__(trace=[])
        self.saved = 0          # decisions after a "rest as above" point
        self.tests = 0          # "rest as above" decisions it would code
        self.copying_rows = 0   # rows where one of them says yes
        self.coded_rows = 0     # later rows not equal to the row above
        self.boundaries = 0     # boundaries of later rows not equal to the row above
        self.unmoved = 0        # of those: unmoved matches keeping the above label
        self.groups = 0         # maximal groups of consecutive such boundaries

    def later_row(self, row, above, equal_before, width):
        first = len(self.trace)
        coded = super().later_row(row, above, equal_before, width)
        if coded is above:
            return coded
        entries = self.trace[first:]
        self.coded_rows += 1
        self.count_groups(row, coded, above)
        self.count_rest_of_row(row, coded, above, entries)
        return coded

    def count_groups(self, row, coded, above) -> None:
        in_group = False
        for s, b in enumerate(row.boundaries):
            self.boundaries += 1
            keeps = (coded.classes[s] == model.MAX_SHIFT
                     and row.labels[s + 1] == above.labels[above.boundaries.index(b) + 1])
            self.unmoved += keeps
            self.groups += keeps and not in_group
            in_group = keeps

    def count_rest_of_row(self, row, coded, above, entries) -> None:
        A, B = above.boundaries, row.boundaries
        for s, b in enumerate(B):
            if coded.classes[s] != model.MAX_SHIFT:
                continue
            self.tests += 1
            t = A.index(b)
            if B[s + 1:] == A[t + 1:] and row.labels[s:] == above.labels[t:]:
                self.saved += self.decisions_after(entries, b, s)
                self.copying_rows += 1
                return

    @staticmethod
    def decisions_after(entries, b: int, s: int) -> int:
        """The decisions the row codes after boundary b (its match and shift
        bits) among its boundaries, and for its runs from run s on."""
        marker = f"match of above {b} by {b}"
        start = next(k for k, entry in enumerate(entries) if entry[1] == marker) + 2
        run = None
        count = 0
        for entry in entries[start:]:
            if entry[1].startswith("run "):
                run = int(entry[1].split()[1].rstrip(":"))
            if is_decision(entry) and (run is None or run >= s):
                count += 1
        return count


def census(item: tuple[str, np.ndarray]) -> dict:
    name, mask = item
    rows = np.ascontiguousarray(mask).view(model.unsigned_dtype(mask.dtype)).tolist()
    table = sorted({value for row in rows for value in row})
    index = {value: i for i, value in enumerate(table)}
    encoder = CensusEncoder()
    above, equal_before = None, False
    for number, row in enumerate(rows):
        encoder.row = number
        boundaries, labels = model.runs_of([index[value] for value in row])
        current = model.Row(boundaries, [model.NEW_CLASS] * len(boundaries), labels)
        if above is None:
            encoder.plain_row(current, mask.shape[1])
            above, equal_before = current, False
        else:
            coded = encoder.later_row(current, above, equal_before, mask.shape[1])
            equal_before, above = coded is above, coded
    decisions = sum(1 for entry in encoder.trace if is_decision(entry))
    runs = int(mask.shape[0] + np.count_nonzero(mask[:, 1:] != mask[:, :-1]))
    return {"decisions": decisions, "runs": runs,
            "rest_of_row": (decisions - encoder.saved + encoder.tests) / decisions,
            "saved_per_copying_row": encoder.saved / max(1, encoder.copying_rows),
            "tests_per_row": encoder.tests / max(1, encoder.coded_rows),
            "unmoved_share": encoder.unmoved / max(1, encoder.boundaries),
            "group_length": encoder.unmoved / max(1, encoder.groups)}


def report(title: str, results: list[dict]) -> None:
    def median(key):
        return statistics.median(result[key] for result in results)
    rest = [result["rest_of_row"] for result in results]
    print(f"| {title} ({len(results)}) | {median('decisions'):.0f} "
          f"| {statistics.median(r['decisions'] / r['runs'] for r in results):.2f} "
          f"| {median('rest_of_row'):.3f} ({min(rest):.3f}–{max(rest):.3f}) "
          f"| {median('saved_per_copying_row'):.1f} | {median('tests_per_row'):.1f} "
          f"| {median('unmoved_share'):.2f} | {median('group_length'):.2f} |")


def main() -> None:
    processes = int(sys.argv[1]) if len(sys.argv) > 1 else 2
    sets = {"one-byte set": real_masks(),
            "wide set": {name: mask for name, mask in real_masks16().items()
                         if name != LARGEST_WIDE}}
    print("| set | decisions per mask | decisions per run | with 'rest of the row' / without "
          "(min–max) | decisions it saves per row where it says yes | its tests per row "
          "| unmoved boundaries keeping the label | their mean group length |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|")
    with Pool(processes) as pool:
        for title, masks in sets.items():
            if not masks:
                print(f"| {title} | absent | | | | | | |")
                continue
            items = sorted(masks.items(), key=lambda item: -item[1].size)
            report(title, pool.map(census, items, chunksize=1))


if __name__ == "__main__":
    main()
