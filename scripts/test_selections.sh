# Sourced: the tests that CI's extra runs leave out. The README's test
# command runs every test once; each extra run repeats the tests that
# exercise what differs there, so that CI stays within its time. Each list
# names the test files a run skips (a new test file runs everywhere until
# it is named here), with the reason.

# Under NumPy 1.x the run takes everything that hands arrays, dtypes and
# buffers to the module and the package or takes them back, the extras that
# work on arrays and the type checks against NumPy 1's annotations. Left
# out: the command line, the browser page, the README and the benchmarks'
# machinery, which reach NumPy only through the functions the other tests
# call; the test-only core module and the fuzz corpus it replays, which take
# no arrays; the independent stream model, plain Python.
NUMPY1_LEFT_OUT=(
    tests/test_bench_harness.py tests/test_bits.py tests/test_browser.py tests/test_cli.py
    tests/test_cli_compare.py tests/test_cli_conventions.py tests/test_cli_hostile_files.py
    tests/test_cli_output_rules.py tests/test_crc32c.py tests/test_fuzz_corpus.py
    tests/test_lines.py tests/test_readme.py tests/test_stream_model_v3.py
)

# Under AddressSanitizer and UndefinedBehaviorSanitizer the run takes every
# test that drives the native code, with valid, hostile, concurrent or
# oversized input, through both modules, the codecs and the fuzz targets.
# Left out: the command line (it calls the package's functions, which the
# other tests call with the same inputs), the browser page (no native code
# of ours), the README, the type checks and docstring examples, and the
# benchmarks' machinery.
SANITIZER_LEFT_OUT=(
    tests/test_bench_harness.py tests/test_browser.py tests/test_cli.py
    tests/test_cli_compare.py tests/test_cli_conventions.py tests/test_cli_hostile_files.py
    tests/test_cli_output_rules.py tests/test_package.py tests/test_readme.py
)

# On the other CPython versions the run takes the tests of their own builds
# of both modules (that version's interpreter lock, finalization and
# buffers, the wheels' compiler), of the package and of the command line
# (that version's argparse). Left out: the test-only core module and the
# fuzz corpus it replays (the same core code whatever the interpreter), the
# independent stream model (plain Python), the benchmarks' machinery, the
# browser page and the README.
OTHER_PYTHON_LEFT_OUT=(
    tests/test_bench_harness.py tests/test_bits.py tests/test_browser.py tests/test_crc32c.py
    tests/test_fuzz_corpus.py tests/test_lines.py tests/test_readme.py
    tests/test_stream_model_v3.py
)

# ignore_options NAME ARGUMENTS...: prints pytest's --ignore option for each
# file of the array named NAME, one per line; nothing when the ARGUMENTS
# (the script's own) name tests themselves ("tests/..."), which then run.
ignore_options() {
    local -n left_out="$1"
    shift
    local argument
    for argument in "$@"; do
        [[ "$argument" == tests/* ]] && return 0
    done
    printf -- '--ignore=%s\n' "${left_out[@]}"
}
