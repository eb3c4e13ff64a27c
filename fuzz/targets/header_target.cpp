#include <algorithm>
#include <stdexcept>

#include "rundle.h"
#include "targets.h"

namespace rundle_fuzz {

namespace {

// The four acceptance rules, written out independently of the codec.
bool acceptable(const uint8_t* data, const std::size_t size) {
    static constexpr uint8_t magic[4] = {0x72, 0x6E, 0x64, 0x6C};
    return size >= 20 && (size - 20) % 8 == 0 && std::equal(magic, magic + 4, data) &&
           data[4] == 1;
}

}  // namespace

void header_target(const uint8_t* data, const std::size_t size) {
    bool accepted = true;
    try {
        rundle::accept_stream(data, size);
    } catch (const std::invalid_argument&) {
        accepted = false;
    }
    if (accepted != acceptable(data, size)) {
        throw CheckFailure("acceptance checks disagree with the rules");
    }
    if (!accepted) {
        return;
    }
    const auto image = rundle::serialize_header(rundle::parse_header(data));
    if (!std::equal(image.begin(), image.end(), data)) {
        throw CheckFailure("header does not survive parse and serialize");
    }
    try {
        rundle::check_payload_bounds(rundle::parse_header(data), size - rundle::HEADER_SIZE);
    } catch (const std::invalid_argument&) {
    }
}

}  // namespace rundle_fuzz
