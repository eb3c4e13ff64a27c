"""Running a command's work on a batch of files: on worker threads, in
order, under a progress bar, each failure reported on one line and counted
(Tally) while the batch goes on."""

from __future__ import annotations

import os
import sys
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Generator, Sequence

from tqdm import tqdm

from pyrundle.files import StreamReadError, shown
from pyrundle.images import LabelImageError, MissingExtraError

EXIT_OK, EXIT_FAILED = 0, 1


def reason(error: Exception) -> str:
    """What went wrong, without the file name that the error line shows."""
    if isinstance(error, (StreamReadError, LabelImageError)):
        return error.reason
    if isinstance(error, OSError) and error.strerror:
        return error.strerror
    if isinstance(error, (OSError, ValueError, TypeError)) and str(error):
        return str(error)
    return f"{type(error).__name__}: {error}" if str(error) else type(error).__name__


@dataclass
class Tally:
    """Counts for the summary line of a batch, and its failure lines:
    "error: NAME: REASON" on standard error, or with `verdicts` (verify)
    "FAIL  NAME: REASON" on standard output beside the OK lines."""

    verdicts: bool = False
    ok: int = 0
    failed: int = 0
    raw_bytes: int = 0
    stream_bytes: int = 0
    started: float = field(default_factory=time.perf_counter)
    lock: threading.Lock = field(default_factory=threading.Lock, repr=False)

    def add_sizes(self, raw_bytes: int, stream_bytes: int) -> None:
        """Counts one file's sizes; safe from worker threads."""
        with self.lock:
            self.raw_bytes += raw_bytes
            self.stream_bytes += stream_bytes

    #: Failures for a missing extra after the first, by reason: said once.
    repeated: dict[str, int] = field(default_factory=dict)

    def fail(self, name: Path, error: Exception) -> None:
        self.failed += 1
        if isinstance(error, MissingExtraError):
            if error.reason in self.repeated:
                self.repeated[error.reason] += 1
                return
            self.repeated[error.reason] = 0
        label, stream = ("FAIL ", sys.stdout) if self.verdicts else ("error:", sys.stderr)
        tqdm.write(f"{label} {shown(name)}: {reason(error)}", file=stream)

    def report_repeated(self) -> None:
        """One line for the failures that fail() did not show."""
        for text, count in self.repeated.items():
            if count:
                files = "file" if count == 1 else "files"
                tqdm.write(f"error: and {count} more {files}: {text}", file=sys.stderr)
        self.repeated.clear()

    def summary(self) -> str:
        seconds = time.perf_counter() - self.started
        text = f"{self.ok} ok, {self.failed} failed"
        if self.stream_bytes:
            text += (f"; raw {self.raw_bytes:,} bytes, streams {self.stream_bytes:,} bytes, "
                     f"ratio {self.raw_bytes / self.stream_bytes:.1f}")
        return f"{text}; {seconds:.2f} s"

    @property
    def status(self) -> int:
        return EXIT_FAILED if self.failed else EXIT_OK


def bar_options(count: int) -> dict[str, bool | None]:
    """When the progress bar of a batch of `count` files is drawn: never for
    a single file; otherwise as TQDM_DISABLE says when it is set, else only
    on a terminal (tqdm's disable=None)."""
    if count < 2:
        return {"disable": True}
    return {} if "TQDM_DISABLE" in os.environ else {"disable": None}


#: What working on one file gives: a line to print, or None.
Work = Callable[[Path], "str | None"]


def run_each(files: Sequence[Path], work: Work,
             jobs: int = 1) -> Generator[tuple[Path, str | None, Exception | None], None, None]:
    """(file, line, None) or (file, None, error) for each file, in order,
    running `work` on up to `jobs` threads (the codec releases the
    interpreter lock, so files are worked on side by side).

    The threads are daemon threads, so that the process may end while they
    work. When the caller stops early (Ctrl-C), no new file is started and
    the files being worked on are waited for; a second Ctrl-C ends that
    wait, and the caller removes what those files left (see main)."""
    def attempt(file: Path) -> tuple[Path, str | None, Exception | None]:
        try:
            return file, work(file), None
        except BrokenPipeError:  # standard output's reader went away: stop
            raise
        except Exception as error:  # one file's failure, whatever it is
            return file, None, error

    if jobs <= 1:
        yield from map(attempt, files)
        return
    results: list[tuple[Path, str | None, Exception | None] | None] = [None] * len(files)
    finished = [threading.Event() for _ in files]
    claims = iter(range(len(files)))  # next() is atomic under the interpreter lock
    stopping = threading.Event()

    def worker() -> None:
        for index in claims:
            if stopping.is_set():
                return
            results[index] = attempt(files[index])
            finished[index].set()

    workers = [threading.Thread(target=worker, name=f"pyrundle-{number}", daemon=True)
               for number in range(min(jobs, len(files)))]
    for thread in workers:
        thread.start()
    try:
        for index in range(len(files)):
            finished[index].wait()
            result = results[index]
            assert result is not None
            yield result
    finally:
        stopping.set()
        for thread in workers:
            thread.join()


def run_batch(files: Sequence[Path], work: Work, tally: Tally, jobs: int = 1) -> None:
    """Runs `work` on each file, on `jobs` threads, under a progress bar on
    standard error (the TQDM_* environment variables apply). The lines the
    work gives are printed in the files' order. A failure of any kind is
    reported and counted, and the batch goes on."""
    with tqdm(total=len(files), file=sys.stderr, unit="file", leave=False,
              **bar_options(len(files))) as bar:
        results = run_each(files, work, jobs)
        try:
            for file, line, error in results:
                if error is None:
                    tally.ok += 1
                    if line is not None:
                        tqdm.write(line, file=sys.stdout)
                else:
                    tally.fail(file, error)
                bar.update()
        finally:
            results.close()  # on Ctrl-C: no new file, the running ones waited for
    tally.report_repeated()
