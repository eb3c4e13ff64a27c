"""The pyrundle command line: info, stats, encode, decode, verify, show,
compare and remap.

Exit status: 0 when every file succeeded, 1 when any file failed (the others
are still processed), 2 for a usage error. Every failure of a file, whatever
its cause, is one line naming the file and the reason. Only regular files
are read. Outputs are written under a temporary name, flushed to disk and
renamed when complete; an existing output is replaced only with --force, and
only when it is a regular file. Masks of more pixels than --max-pixels are
refused before they are read or decoded. "-" as an input is standard input,
and as the output of decode or encode standard output. When the reader of
standard output goes away (`| head`), the command stops quietly with status
141, as a program that SIGPIPE ends.

Its modules, each importing only those after it: ``parsing`` (the parser
and the option checks), ``compare_commands`` (compare and remap, with the
table and output rules of ``commands``), ``commands`` (one function per
command), ``walking`` (the files a command works on and where their outputs go),
``batch_runner`` (files worked on side by side, the progress bar, failure
lines and the summary), ``writing`` (outputs written whole) and ``inputs``
(standard input and stream files read).
"""

from __future__ import annotations

import io
import os
import sys
from typing import Sequence

from pyrundle.cli.commands import UsageError
from pyrundle.cli.parsing import build_parser
from pyrundle.files import abandon_temporaries

EXIT_USAGE = 2
#: The status of a command whose reader of standard output went away: that
#: of a program ended by SIGPIPE (13), as a shell reports it.
EXIT_BROKEN_PIPE = 128 + 13


def printable_output() -> None:
    """Standard output and error write what their encoding cannot hold (a
    non-ASCII file name under PYTHONIOENCODING=ascii) as backslash escapes
    instead of failing."""
    for stream in (sys.stdout, sys.stderr):
        reconfigure = getattr(stream, "reconfigure", None)
        if reconfigure is not None:
            reconfigure(errors="backslashreplace")


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    if getattr(args, "stream_version", None) == 1 and args.key_row_interval:
        parser.error("--key-row-interval needs --stream-version 2 or 3: version-1 streams have "
                     "no key rows")
    printable_output()
    try:
        status: int = args.run(args)
        return status
    except KeyboardInterrupt:
        # Files still being written by threads no longer waited for (after a
        # second Ctrl-C) are removed, and those threads write no more.
        abandon_temporaries()
        print("interrupted", file=sys.stderr)
        return 130
    except UsageError as error:
        print(f"pyrundle {args.command}: error: {error}", file=sys.stderr)
        return EXIT_USAGE
    except BrokenPipeError:
        # Whatever is still buffered goes nowhere, rather than into a
        # second error when the interpreter flushes it at exit.
        try:
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, sys.stdout.fileno())
            os.close(devnull)
        except (OSError, ValueError, io.UnsupportedOperation):
            pass
        return EXIT_BROKEN_PIPE
