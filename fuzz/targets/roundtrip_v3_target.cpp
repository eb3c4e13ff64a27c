/*
 * Runs the shared framed round trip with version 3 as the version written.
 */
#include "framed_checks.h"
#include "rundle.h"
#include "targets.h"

namespace rundle_fuzz {

void roundtrip_v3_target(const uint8_t* data, const std::size_t size) {
    roundtrip_framed(data, size, rundle::VERSION_3);
}

}  // namespace rundle_fuzz
