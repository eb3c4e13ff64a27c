// libFuzzer entry point for the roundtrip target. A CheckFailure or any other
// escaping exception aborts, which libFuzzer reports as a crash.
#include <cstddef>
#include <cstdint>

#include "targets/targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    rundle_fuzz::roundtrip_target(data, size);
    return 0;
}
