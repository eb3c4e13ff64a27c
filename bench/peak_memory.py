"""Child process: peak extra resident memory of one encode or one decode.

Usage: peak_memory.py encode|decode MASK.npy
Prints the peak resident set during the call minus the resident set just
before it, in bytes. The kernel's high-water mark is reset right before the
call, so nothing earlier in the process counts."""

from __future__ import annotations

import gc
import sys

import numpy as np

import pyrundle


def status_kib(field: str) -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def main() -> None:
    operation, path = sys.argv[1], sys.argv[2]
    mask = np.load(path)
    stream = pyrundle.encode(mask)
    pyrundle.decode(stream)  # loads NumPy's C interface before measuring
    call = (lambda: pyrundle.encode(mask)) if operation == "encode" else \
        (lambda: pyrundle.decode(stream))
    gc.collect()
    with open("/proc/self/clear_refs", "w") as clear_refs:
        clear_refs.write("5")  # resets the high-water mark to the current set
    before = status_kib("VmRSS")
    result = call()
    peak = status_kib("VmHWM")
    print((peak - before) * 1024, len(stream), mask.nbytes, len(result) if operation == "encode"
          else result.nbytes)


if __name__ == "__main__":
    main()
