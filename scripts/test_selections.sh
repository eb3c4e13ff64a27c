# Sourced: the tests that CI's extra runs leave out. The README's test
# command runs every test once; each extra run repeats the tests that
# exercise what differs there, so that CI stays within its time. Each list
# names the test files a run skips (a new test file runs everywhere until
# it is named here), with the reason. Test files named on a script's
# command line run even when a list names them.

# Under NumPy 1.x the run takes everything that hands arrays, dtypes and
# buffers to the module and the package or takes them back: the readers and
# writers, the extras that work on arrays, the command line's image and
# .npy files, the codec against the stream model on every dtype, and the
# type checks against NumPy 1's annotations. Left out: the browser page and
# the README, which reach NumPy only through the functions the other tests
# call; the benchmarks' machinery; the test-only core module and the fuzz
# corpus it replays, which take no arrays.
NUMPY1_LEFT_OUT=(
    tests/test_bench_harness.py tests/test_bits.py tests/test_browser.py tests/test_crc32c.py
    tests/test_fuzz_corpus.py tests/test_lines.py tests/test_readme.py
)

# Under AddressSanitizer and UndefinedBehaviorSanitizer the run takes every
# test that drives the native code, with valid, hostile, concurrent or
# oversized input, through both modules, the codecs and the fuzz targets.
# Left out: the command line (it calls the package's functions, which the
# other tests call with the same inputs), the browser page (no native code
# of ours), the README, the package-level tests of test_package.py (type
# checks, docstring examples, and path kinds and agreement with the module,
# whose inputs test_package_files.py covers), and the benchmarks' machinery.
SANITIZER_LEFT_OUT=(
    tests/test_bench_harness.py tests/test_browser.py tests/test_cli.py
    tests/test_cli_compare.py tests/test_cli_conventions.py tests/test_cli_hostile_files.py
    tests/test_cli_output_rules.py tests/test_package.py tests/test_readme.py
)

# On the other CPython versions the run takes the tests of their own builds
# of both modules (that version's interpreter lock, finalization and
# buffers, the wheels' compiler, whose version-3 streams are checked against
# the stream model byte for byte), of the package and of the command line
# (that version's argparse). Left out: the test-only core module and the
# fuzz corpus it replays (the same core code whatever the interpreter), the
# benchmarks' machinery, the browser page and the README.
OTHER_PYTHON_LEFT_OUT=(
    tests/test_bench_harness.py tests/test_bits.py tests/test_browser.py tests/test_crc32c.py
    tests/test_fuzz_corpus.py tests/test_lines.py tests/test_readme.py
)

# ignore_options NAME: sets `skipped` to pytest's --ignore option for each
# file of the array named NAME, which must exist.
ignore_options() {
    if ! declare -p "$1" >/dev/null 2>&1; then
        echo "error: no list of tests named $1" >&2
        return 1
    fi
    local -n left_out="$1"
    skipped=()
    local file
    for file in "${left_out[@]}"; do
        skipped+=("--ignore=$file")
    done
}
