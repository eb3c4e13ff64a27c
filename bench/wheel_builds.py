"""Two builds of the package against each other: the same calls on the same
masks through two installed wheels (the manylinux2014 wheel built with Zig's
clang against one built with the system g++, for instance), each in its own
interpreter, since both carry the same module names.

Each interpreter runs this file as a worker: it reads the benchmark masks
(the real 8-bit ones with the two smallest synthetic ones, and the same
widened to uint16, bench/mask_sets.py), encodes each with the package's
defaults, and times one task on request. Before any timing the driver checks
that both builds write the very same streams and decode them back exactly.
Then, in every round and for every task, the two builds run one sample each
in a freshly shuffled order, back to back, and the ratio of their times in
that round is kept; a task's figure is the median over rounds, and a group's
the median over its masks with the 25th and 75th percentiles. Both use the
same number of calls per sample (set once by the first build's timings).

Usage: python bench/wheel_builds.py BASELINE_PYTHON CANDIDATE_PYTHON
       [--rounds N] [--sample SECONDS] [--report FILE]
"""

from __future__ import annotations

import argparse
import hashlib
import importlib.metadata
import json
import random
import subprocess
import sys
import tempfile
import timeit
from pathlib import Path

HERE = Path(__file__).resolve().parent


def worker() -> None:
    """Answers one JSON request a line: ["tasks"], ["check"] or
    ["time", task, calls]."""
    sys.path.insert(0, str(HERE))
    import numpy as np
    import pyrundle
    from mask_sets import classed_masks, widened, widened_name

    masks = [(name, mask) for _, name, mask in classed_masks(quick=False)
             if mask.dtype == np.uint8 and mask.size <= 4_194_304]
    masks += [(widened_name(name), widened(mask)) for name, mask in masks]
    streams = {name: pyrundle.encode(mask) for name, mask in masks}
    tasks = {}
    for name, mask in masks:
        group = f"{mask.dtype}"
        stream = streams[name]
        tasks[f"encode {group}|{name}"] = lambda mask=mask: pyrundle.encode(mask)
        tasks[f"decode {group}|{name}"] = lambda stream=stream: pyrundle.decode(stream)
    for line in sys.stdin:
        request = json.loads(line)
        if request[0] == "tasks":
            answer: object = list(tasks)
        elif request[0] == "check":
            exact = all(np.array_equal(pyrundle.decode(streams[name]), mask)
                        for name, mask in masks)
            digest = hashlib.sha256(b"".join(streams[name] for name, _ in masks)).hexdigest()
            wheel = importlib.metadata.distribution("pyrundle").read_text("WHEEL") or ""
            tags = [line.split(": ", 1)[1] for line in wheel.splitlines()
                    if line.startswith("Tag: ")]
            answer = {"exact": exact, "streams": digest, "build": ".".join(tags)}
        else:
            _, task, calls = request
            answer = timeit.Timer(tasks[task]).timeit(calls) / calls
        print(json.dumps(answer), flush=True)


class Build:
    """A worker in the interpreter `python`, run from an empty folder so
    that the installed package, not the sources, is imported."""

    def __init__(self, python: str, folder: str) -> None:
        self.process = subprocess.Popen([python, str(Path(__file__).resolve()), "--worker"],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True, cwd=folder)

    def ask(self, *request: object) -> object:
        assert self.process.stdin and self.process.stdout
        self.process.stdin.write(json.dumps(request) + "\n")
        self.process.stdin.flush()
        return json.loads(self.process.stdout.readline())

    def close(self) -> None:
        assert self.process.stdin
        self.process.stdin.close()
        self.process.wait()


def calls_for(build: Build, task: str, sample: float) -> int:
    """Calls that make one sample last about `sample` seconds."""
    calls = 1
    while (seconds := float(build.ask("time", task, calls))) * calls < sample / 4:
        calls *= 4
    return max(1, round(sample / seconds))


def percentiles(values: list[float]) -> tuple[float, float, float]:
    import numpy as np
    low, middle, high = np.percentile(values, [25, 50, 75])
    return float(middle), float(low), float(high)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("baseline")
    parser.add_argument("candidate")
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--sample", type=float, default=0.02)
    parser.add_argument("--report", type=Path)
    options = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        builds = {"baseline": Build(options.baseline, folder),
                  "candidate": Build(options.candidate, folder)}
        checks = {label: build.ask("check") for label, build in builds.items()}
        assert all(check["exact"] for check in checks.values()), checks
        assert checks["baseline"]["streams"] == checks["candidate"]["streams"], checks
        tasks = builds["baseline"].ask("tasks")
        assert tasks == builds["candidate"].ask("tasks")
        calls = {task: calls_for(builds["baseline"], task, options.sample) for task in tasks}
        shuffle = random.Random(30)
        ratios: dict[str, list[float]] = {task: [] for task in tasks}
        for _ in range(options.rounds):
            for task in shuffle.sample(tasks, len(tasks)):
                seconds = {}
                for label in shuffle.sample(list(builds), 2):
                    seconds[label] = float(builds[label].ask("time", task, calls[task]))
                ratios[task].append(seconds["candidate"] / seconds["baseline"])
        for build in builds.values():
            build.close()
    import numpy as np
    per_task = {task: float(np.median(values)) for task, values in ratios.items()}
    groups: dict[str, list[float]] = {}
    for task, ratio in per_task.items():
        groups.setdefault(task.split("|")[0], []).append(ratio)
    lines = [f"Candidate {checks['candidate']['build']} ({options.candidate}) against baseline "
             f"{checks['baseline']['build']} ({options.baseline}): time ratio candidate / "
             f"baseline, median over {options.rounds} paired rounds per mask, then median "
             "(25th–75th percentile) over the masks; below 1 the candidate is faster.",
             "", "| task | masks | ratio | 25th–75th |", "|---|---:|---:|---:|"]
    for group, values in sorted(groups.items()):
        middle, low, high = percentiles(values)
        lines.append(f"| {group} | {len(values)} | {middle:.3f} | {low:.3f}–{high:.3f} |")
    middle, low, high = percentiles(list(per_task.values()))
    lines.append(f"| all | {len(per_task)} | {middle:.3f} | {low:.3f}–{high:.3f} |")
    text = "\n".join(lines) + "\n"
    print(text)
    if options.report:
        options.report.write_text(text)


if __name__ == "__main__":
    if sys.argv[1:] == ["--worker"]:
        worker()
    else:
        main()
