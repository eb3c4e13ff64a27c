/*
 * Decodes one stream through several entry points and holds the results against one whole
 * decoding. decode_whole supplies that reference, either pixels or a fault message, and the checks
 * of stretches, bands and statistics receive it; pixels are compared only when it succeeded.
 * Decoding may allocate the mask's full size, so a caller must ask fits_fuzz_limit first and send
 * a larger mask to exercise_rows, which holds a single row. Refusals travel as strings, an empty
 * one meaning success.
 */
#include "stream_checks.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <stdexcept>

#include "rundle.h"
#include "targets.h"

namespace rundle_fuzz {

namespace {

// What every raster starts as, so that a pixel written where none belongs
// shows.
constexpr uint8_t MARKER = 0xAB;
// How far around a share of rows a stray store is looked for: a short run's
// fixed store reaches 32 bytes past the run.
constexpr uint64_t GUARD_BYTES = 64;

uint64_t row_bytes(const rundle::StreamLayout& layout) {
    return uint64_t{layout.header.mask_width} * rundle::label_bytes(layout.label_type);
}

uint64_t raster_bytes(const rundle::StreamLayout& layout) {
    return layout.header.mask_height * row_bytes(layout);
}

// Runs `decode` and returns the message of the std::invalid_argument it
// throws, or an empty string when it returns normally.
template <class Decode>
std::string fault_of(Decode&& decode) {
    // Only std::invalid_argument counts as a refusal. Anything else, CheckFailure included, passes
    // through to the caller.
    try {
        decode();
    } catch (const std::invalid_argument& error) {
        const std::string message = error.what();
        return message.empty() ? std::string("(empty message)") : message;
    }
    return {};
}

void check_same_fault(const std::string& expected, const std::string& got, const char* what) {
    if (expected != got) {
        throw CheckFailure(std::string(what) + " refuses the stream with \"" + got +
                           "\" but the whole decoding with \"" + expected + "\"");
    }
}

bool all_marker(const uint8_t* begin, const uint8_t* end) {
    return std::all_of(begin, end, [](const uint8_t byte) { return byte == MARKER; });
}

// Decodes the shares [bounds[i], bounds[i + 1]) in order into one raster,
// checking after each that the bytes right after it are untouched and the
// bytes right before it unchanged; returns the first share's fault.
std::string decode_in_shares(const rundle::StreamLayout& layout, const uint8_t* stream,
                             const std::vector<uint64_t>& bounds, std::vector<uint8_t>& raster) {
    const uint64_t bytes_per_row = row_bytes(layout);
    raster.assign(raster_bytes(layout), MARKER);
    std::string first_fault;
    for (std::size_t share = 0; share + 1 < bounds.size(); ++share) {
        const uint64_t begin = bounds[share] * bytes_per_row;
        const uint64_t end = bounds[share + 1] * bytes_per_row;
        // Clamped at the raster's start: with begin at 100 the guard starts at byte 36, with begin
        // at 40 it starts at 0.
        const uint64_t before = begin - std::min(begin, GUARD_BYTES);
        // These bytes may already hold pixels of the earlier shares, so they are compared with a
        // copy taken before the call and not with the marker.
        const std::vector<uint8_t> above(raster.begin() + before, raster.begin() + begin);
        const std::string fault = fault_of([&] {
            rundle::decode_stream_rows(layout, stream, bounds[share], bounds[share + 1],
                                       raster.data());
        });
        // The loop goes on after a fault, so the writes of later shares are checked too, but the
        // first message is the one kept.
        if (first_fault.empty()) {
            first_fault = fault;
        }
        // Rows past this share are still undecoded and must be all marker, which holds only
        // because the shares run from top to bottom.
        const uint64_t after = std::min<uint64_t>(raster.size(), end + GUARD_BYTES);
        if (!all_marker(raster.data() + end, raster.data() + after) ||
            !std::equal(above.begin(), above.end(), raster.begin() + before)) {
            throw CheckFailure("decode_stream_rows wrote outside rows [" +
                               std::to_string(bounds[share]) + ", " +
                               std::to_string(bounds[share + 1]) + ")");
        }
    }
    return first_fault;
}

// Each label's area and box, counted pixel run by pixel run.
struct Counted {
    uint64_t area = 0;
    uint64_t first_row = 0, last_row = 0, first_column = 0, end_column = 0;
};

std::map<uint64_t, Counted> count_labels(const rundle::StreamLayout& layout,
                                         const std::vector<uint8_t>& raster) {
    std::map<uint64_t, Counted> counts;
    const uint64_t width = layout.header.mask_width;
    // A mask without columns has no labels, yet its height can be huge because its pixel count of
    // 0 fits any limit. Taking the height as 0 avoids walking those rows.
    const uint64_t height = width == 0 ? 0 : layout.header.mask_height;
    rundle::with_pixel_type(layout.label_type, [&](auto pixel) {
        using Pixel = decltype(pixel);
        const auto at = [&](const uint64_t row, const uint64_t column) {
            Pixel value;
            std::memcpy(&value, raster.data() + (row * width + column) * sizeof(Pixel),
                        sizeof(Pixel));
            return uint64_t{value};
        };
        for (uint64_t row = 0; row < height; ++row) {
            for (uint64_t column = 0; column < width;) {
                const uint64_t label = at(row, column);
                uint64_t end = column + 1;
                // Extends the run to the next differing pixel or the row's end. A row 5 5 7 5
                // gives the runs [0, 2), [2, 3) and [3, 4), so label 5 gets area 3, first_column 0
                // and end_column 4.
                while (end < width && at(row, end) == label) {
                    ++end;
                }
                auto [entry, inserted] = counts.try_emplace(label);
                Counted& counted = entry->second;
                if (inserted) {
                    // The area starts at 0 because the line below adds this run as well. first_row
                    // is set only here: rows are visited downwards, so the first sighting is the
                    // topmost.
                    counted = {0, row, row, column, end};
                }
                counted.area += end - column;
                counted.last_row = row;
                counted.first_column = std::min(counted.first_column, column);
                counted.end_column = std::max(counted.end_column, end);
                column = end;
            }
        }
    });
    return counts;
}

}  // namespace

// Rows of a version-3 mask too large to decode whole that the fuzzer still
// walks through to the last row.
constexpr uint32_t MAX_FUZZ_WALKED_ROWS = 1 << 16;

bool fits_fuzz_limit(const rundle::StreamLayout& layout) {
    const uint64_t pixels = uint64_t{layout.header.mask_height} * layout.header.mask_width;
    // Dividing the limit, rather than multiplying the pixels by the label size, cannot overflow.
    // With 4-byte labels the limit is 2^20 pixels.
    return pixels <= MAX_FUZZ_RASTER_BYTES / rundle::label_bytes(layout.label_type);
}

void exercise_rows(const rundle::StreamLayout& layout, const uint8_t* stream) {
    const uint32_t height = layout.header.mask_height;
    // Without rows there is no row 0 to decode, and height - 1 below would wrap around.
    if (height == 0 || row_bytes(layout) > MAX_FUZZ_RASTER_BYTES) {
        return;
    }
    std::vector<uint8_t> row(row_bytes(layout));
    fault_of([&] { rundle::decode_stream_band(layout, stream, 0, 1, row.data()); });
    // A version-3 row equal to the row above costs a fraction of a bit, so a
    // short stream may truly hold billions of rows: walking them all is work
    // the caller bounds (by the pixels it accepts), not the fuzzer's time.
    if (layout.header.version == rundle::VERSION_3 && height > MAX_FUZZ_WALKED_ROWS) {
        return;
    }
    fault_of([&] { rundle::decode_stream_band(layout, stream, height - 1, height, row.data()); });
    fault_of([&] { rundle::label_statistics(layout, stream); });
}

Decoded decode_whole(const rundle::StreamLayout& layout, const uint8_t* stream) {
    Decoded decoded;
    decoded.raster.assign(raster_bytes(layout), MARKER);
    decoded.fault =
        fault_of([&] { rundle::decode_stream(layout, stream, decoded.raster.data()); });
    decoded.ok = decoded.fault.empty();
    return decoded;
}

void check_stretches(const rundle::StreamLayout& layout, const uint8_t* stream,
                     const Decoded& whole) {
    if (layout.key_row_count == 0) {
        return;  // one stretch: the whole decoding itself
    }
    const uint64_t stretches = rundle::stretch_count(layout);
    std::vector<uint8_t> raster;
    // One share per stretch, then two and three shares that may join several stretches. Five
    // stretches are tried in 5, 2 and 3 shares; two stretches are tried in 2 shares twice, and 3
    // is skipped.
    for (const uint64_t threads : {stretches, uint64_t{2}, uint64_t{3}}) {
        if (threads > stretches) {
            continue;
        }
        const std::string fault = decode_in_shares(
            layout, stream, rundle::thread_share_bounds(layout, stream, threads), raster);
        check_same_fault(whole.fault, fault, "decoding stretch by stretch");
        // After a refusal only the messages are compared, as the pixels written up to the fault
        // are not part of the result.
        if (whole.ok && raster != whole.raster) {
            throw CheckFailure("stretches decoded one by one differ from the whole decoding");
        }
    }
}

void check_bands(const rundle::StreamLayout& layout, const uint8_t* stream, const Decoded& whole,
                 const uint64_t choice) {
    const uint32_t height = layout.header.mask_height;
    const uint32_t key = layout.key_row_interval;
    // The modulus is taken in 64 bits so that adding 1 to the largest height cannot give 0. For
    // height 10 and choice 2 * 2^20 + 4, first is 6 and stop is 6 + 2 % 5 = 8; first may equal
    // height, which makes an empty band.
    const uint32_t first = static_cast<uint32_t>(choice % (uint64_t{height} + 1));
    const uint32_t stop = first + static_cast<uint32_t>((choice >> 20) % (uint64_t{height} - first + 1));
    std::vector<std::pair<uint32_t, uint32_t>> bands{{0, height}, {first, stop}};
    if (height > 0) {
        bands.emplace_back(height - 1, height);
    }
    if (layout.key_row_count > 0) {
        bands.emplace_back(key, key + 1);
        // These two bands start on the key row itself and on the row just above it, so one crosses
        // the border between stretches. An interval of 8 gives [8, 9) and [7, 9).
        bands.emplace_back(key - 1, std::min(height, key + 1));
    }
    const uint64_t bytes_per_row = row_bytes(layout);
    for (const auto& band : bands) {
        const uint32_t band_first = band.first;
        const uint32_t band_stop = band.second;
        // The buffer holds the band's rows alone, with band_first at offset 0, hence the shifted
        // start in the comparison with the whole raster below.
        std::vector<uint8_t> out((band_stop - band_first) * bytes_per_row, MARKER);
        const std::string fault = fault_of([&] {
            rundle::decode_stream_band(layout, stream, band_first, band_stop, out.data());
        });
        // Only a band of every row is sure to meet the fault the whole decoding met. A shorter
        // band of a refused stream may succeed or fail, so its outcome is not judged.
        if (band_first == 0 && band_stop == height) {
            check_same_fault(whole.fault, fault, "decode_stream_band of every row");
        }
        if (!whole.ok) {
            continue;
        }
        if (!fault.empty()) {
            throw CheckFailure("decode_stream_band refuses a stream that decodes: " + fault);
        }
        if (!std::equal(out.begin(), out.end(), whole.raster.begin() + band_first * bytes_per_row)) {
            throw CheckFailure("decode_stream_band of rows [" + std::to_string(band_first) + ", " +
                               std::to_string(band_stop) + ") differs from the whole decoding");
        }
    }
}

void check_statistics(const rundle::StreamLayout& layout, const uint8_t* stream,
                      const Decoded& whole) {
    std::vector<rundle::LabelSummary> summaries;
    const std::string fault =
        fault_of([&] { summaries = rundle::label_statistics(layout, stream); });
    check_same_fault(whole.fault, fault, "label_statistics");
    std::vector<uint64_t> listed;
    const std::string listing_fault =
        fault_of([&] { listed = rundle::listed_labels(layout, stream); });
    if (!whole.ok) {
        return;
    }
    if (!listing_fault.empty()) {
        throw CheckFailure("listed_labels refuses a stream that decodes: " + listing_fault);
    }
    const std::map<uint64_t, Counted> counts = count_labels(layout, whole.raster);
    // Equal sizes must be settled first: the loop below advances through the map once per summary
    // and would otherwise run past its end.
    if (summaries.size() != counts.size()) {
        throw CheckFailure("label_statistics finds " + std::to_string(summaries.size()) +
                           " labels, the raster holds " + std::to_string(counts.size()));
    }
    // The map iterates by ascending label, so pairing entries in step also requires the summaries
    // to come in that order.
    auto counted = counts.begin();
    for (const rundle::LabelSummary& summary : summaries) {
        const Counted& c = counted->second;
        // last_row is inclusive and end_column exclusive, so only the height adds 1: rows 2 to 4
        // with columns 5 to 8 give y 2, height 3, x 5 and width 4.
        const bool same = summary.label == counted->first && summary.area == c.area &&
                          summary.x == c.first_column && summary.y == c.first_row &&
                          summary.width == c.end_column - c.first_column &&
                          summary.height == c.last_row - c.first_row + 1;
        if (!same) {
            throw CheckFailure("label_statistics of label " + std::to_string(counted->first) +
                               " differ from the raster's");
        }
        // The binary search relies on listed_labels being ascending. A listed label that no pixel
        // has is not an error here.
        if (!std::binary_search(listed.begin(), listed.end(), counted->first)) {
            throw CheckFailure("listed_labels misses label " + std::to_string(counted->first));
        }
        ++counted;
    }
}

}  // namespace rundle_fuzz
