// The libFuzzer entry point of one fuzz target, chosen when compiling with
// -DRUNDLE_FUZZ_TARGET=<name> (decode_target, roundtrip_target or
// header_target; fuzz/build.sh builds one driver per target). A
// CheckFailure or any other escaping exception aborts, which libFuzzer
// reports as a crash.
#include <cstddef>
#include <cstdint>

#include "targets.h"

#ifndef RUNDLE_FUZZ_TARGET
#error "define RUNDLE_FUZZ_TARGET as the target to drive, e.g. -DRUNDLE_FUZZ_TARGET=decode_target"
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    rundle_fuzz::RUNDLE_FUZZ_TARGET(data, size);
    return 0;
}
