// What is wrong with bytes a reader refused, in words that name it: bytes
// that are not a rundle stream (and the format their first bytes show), a
// stream cut short, or a stream followed by other bytes. A reader gives
// these words in place of the acceptance checks' own whenever the bytes'
// length and first bytes show one of these faults; a checksum that does
// not match the bytes or a broken record keeps the check's message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace rundle {

// Whether `message`, of a std::invalid_argument this library threw while
// reading a stream, refuses the stream's bytes: the acceptance checks'
// and the decoders' refusals (format/stream_layout.h), not the encoder's
// of its arguments nor a caller's own (a pixel limit, rows, an output).
bool is_stream_refusal(const std::string& message);

// What the first `head_size` bytes at `head` (all the bytes, or at least
// a header's 24) and the length `size` of refused bytes show is wrong with
// them: not a stream, a stream cut short, or one followed by other bytes;
// nullopt when they show none of these. With `whole`, all `size` bytes
// (nullptr: only the head is at hand), a stream followed by other bytes is
// told from one cut short: the few lengths a stream may have below `size`
// are tried, longest first, by reading the stream they would end (its
// checksum, or every record of a version-1 stream of at most
// RUNS_CHECK_PIXELS pixels).
std::optional<std::string> stream_fault(const uint8_t* head, std::size_t head_size,
                                        uint64_t size, const uint8_t* whole);

// Trailing bytes are looked for up to this many 8-byte words past a
// stream's end (each candidate end costs a check of the bytes before it).
inline constexpr unsigned TRAILING_WORDS = 4;
// A version-1 candidate is checked by reading its runs, which takes a row
// of working memory: only for masks up to this many pixels.
inline constexpr uint64_t RUNS_CHECK_PIXELS = uint64_t{1} << 28;

}  // namespace rundle
