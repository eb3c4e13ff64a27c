#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>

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

// The words naming what any bytes show is wrong (reading the streams that
// candidate ends close): bytes that do not start as a stream does are
// named as no stream, and only those.
void check_fault_words(const uint8_t* data, const std::size_t size) {
    static constexpr uint8_t magic[4] = {0x72, 0x6E, 0x64, 0x6C};
    const std::optional<std::string> fault = rundle::stream_fault(data, size, size, data);
    const bool starts_as_stream =
        size > 0 && std::equal(data, data + std::min<std::size_t>(size, 4), magic);
    const bool named_no_stream = fault && fault->rfind("not a rundle stream", 0) == 0;
    if (named_no_stream == starts_as_stream) {
        throw CheckFailure("bytes named a stream or no stream against their first bytes");
    }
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
    check_fault_words(data, size);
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
