/*
 * Runs the shared framed-stream checks, patching the checksum of version-2 streams only.
 */
#include "framed_checks.h"
#include "rundle.h"
#include "targets.h"

namespace rundle_fuzz {

void decode_v2_target(const uint8_t* data, const std::size_t size) {
    check_framed_stream(data, size, rundle::VERSION_2);
}

}  // namespace rundle_fuzz
