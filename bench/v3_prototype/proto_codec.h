// A candidate coding of version 3's information, for measurement only (not
// part of the package): the same frame costs (24-byte header, stretches, an
// 8-byte index entry per key row, a 4-byte checksum), the same adaptive
// binary range coder arithmetic, and the two-dimensional model of rows
// against the row above, laid out for speed:
//
// - each row is three flat arrays (boundaries with sentinels 0 and width,
//   symbol indices per run, classes per boundary), two rows kept and swapped;
// - one pass per row: a run's label is coded as soon as its end is known,
//   and its pixels are written then, so the row above is walked once;
// - the decoder's binary decision is branch-free (conditional moves), the
//   byte reader returns 0 past the end without a branch;
// - MODEL selects what is coded per boundary (see Variant).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace proto {

// What a later row codes per boundary.
enum Variant : int {
    // Today's decisions: MATCH, PASS, END per [mode][class], the shift from
    // ZERO, NEGATIVE, BEYOND_ONE, BEYOND_TWO, each run's label from HIT.
    TODAY = 0,
    // A first decision COPY[mode][class]: the boundary sits exactly on the
    // above one and the run it starts has the label of the above run that
    // starts there; such a run codes no label. Otherwise today's decisions.
    COPY = 1,
    // COPY, and a run of copies is one number: after a non-copy boundary
    // (or at the row's start) the count of copies that follow is coded with
    // a number model per mode class, then the walk goes on without COPY
    // decisions for those.
    COPY_COUNT = 2,
    // Today's decisions, the labels through a second coder whose bytes
    // follow the first's in the stretch (the first's length before them as
    // a 7-bit group number), so that the decoder has two independent chains
    // of decisions in flight.
    TWO_CODERS = 3,
    // Today's decisions and bytes (the encoder of TODAY); the decoder takes
    // a matched boundary's shift and a run's candidate hits without a
    // branch on any of their bits: a decision the format does not code at
    // that point is computed with its effect masked off (cbit).
    TODAY_MASKED = 4,
};

struct Context {
    uint16_t p = 2048;
    uint16_t t = 0;
};

inline void adapt(Context& c, const uint32_t bit) {
    const uint32_t s = 2 + c.t;
    const uint32_t p = c.p;
    c.p = static_cast<uint16_t>(bit ? p - (p >> s) : p + ((4096 - p) >> s));
    c.t = static_cast<uint16_t>(c.t + (c.t < 2));
}

class Encoder {
  public:
    explicit Encoder(std::vector<uint8_t>& out) : out_(out), start_(out.size()) {}

    __attribute__((always_inline)) void bit(Context& c, const uint32_t b) {
        const uint32_t bound = (range_ >> 12) * c.p;
        if (b == 0) {
            range_ = bound;
        } else {
            low_ += bound;
            range_ -= bound;
        }
        adapt(c, b);
        normalize();
    }
    void direct(const uint32_t b) {
        range_ >>= 1;
        if (b) low_ += range_;
        normalize();
    }
    // Ends the stretch; drops the first output byte, always 0.
    void finish() {
        for (int k = 0; k < 5; ++k) shift();
        out_.erase(out_.begin() + static_cast<std::ptrdiff_t>(start_));
    }

  private:
    void normalize() {
        while (range_ < (1u << 24)) {
            range_ <<= 8;
            shift();
        }
    }
    void shift() {
        if (low_ < 0xFF000000u || low_ >= (1ull << 32)) {
            const uint8_t carry = static_cast<uint8_t>(low_ >> 32);
            out_.push_back(static_cast<uint8_t>(cache_ + carry));
            for (; pending_ > 1; --pending_) out_.push_back(static_cast<uint8_t>(0xFF + carry));
            cache_ = static_cast<uint8_t>(low_ >> 24);
            pending_ = 0;
        }
        ++pending_;
        low_ = (low_ & 0xFFFFFF) << 8;
    }

    std::vector<uint8_t>& out_;
    std::size_t start_;
    uint64_t low_ = 0;
    uint32_t range_ = 0xFFFFFFFF;
    uint8_t cache_ = 0;
    uint64_t pending_ = 1;
};

#ifdef PROTO_COUNT
// Decisions and direct bits decoded, for the harness's counting build.
inline uint64_t decoded_decisions = 0, decoded_direct_bits = 0;
#define PROTO_COUNTED(counter) (++(counter))
#else
#define PROTO_COUNTED(counter) ((void)0)
#endif

class Decoder {
  public:
    Decoder(const uint8_t* begin, const uint8_t* end) : at_(begin), end_(end) {
        for (int k = 0; k < 4; ++k) code_ = (code_ << 8) | next();
    }

    __attribute__((always_inline)) uint32_t bit(Context& c) {
        PROTO_COUNTED(decoded_decisions);
        const uint32_t bound = (range_ >> 12) * c.p;
        const uint32_t b = code_ >= bound;
        code_ -= b ? bound : 0;
        range_ = b ? range_ - bound : bound;
        adapt(c, b);
        normalize();
        return b;
    }
    // A decision coded only when `enable` is 1; with 0 it changes nothing
    // and gives 0. No branch depends on the bit.
    __attribute__((always_inline)) uint32_t cbit(Context& c, const uint32_t enable) {
        PROTO_COUNTED(decoded_decisions);
        const uint32_t on = 0u - enable;
        const uint32_t bound = (range_ >> 12) * c.p;
        const uint32_t b = (code_ >= bound) & enable;
        const uint32_t mb = 0u - b;
        code_ -= bound & mb;
        const uint32_t taken = (bound & ~mb) | ((range_ - bound) & mb);
        range_ = (taken & on) | (range_ & ~on);
        const uint32_t s = 2 + c.t;
        const uint32_t p = c.p;
        const uint32_t p0 = p + ((4096 - p) >> s), p1 = p - (p >> s);
        const uint32_t pn = (p0 & ~mb) | (p1 & mb);
        c.p = static_cast<uint16_t>((pn & on) | (p & ~on));
        c.t = static_cast<uint16_t>(c.t + (enable & (c.t < 2)));
        normalize();
        return b;
    }
    uint32_t direct() {
        PROTO_COUNTED(decoded_direct_bits);
        range_ >>= 1;
        const uint32_t b = code_ >= range_;
        code_ -= b ? range_ : 0;
        normalize();
        return b;
    }
    std::size_t read(const uint8_t* begin) const { return static_cast<std::size_t>(at_ - begin); }

  private:
    __attribute__((always_inline)) void normalize() {
        if (__builtin_expect(range_ < (1u << 24), 0)) {
            range_ <<= 8;
            code_ = (code_ << 8) | next();
            if (range_ < (1u << 24)) {
                range_ <<= 8;
                code_ = (code_ << 8) | next();
            }
        }
    }
    uint32_t next() {
        const uint32_t byte = at_ < end_ ? *at_ : 0;
        ++at_;
        return byte;
    }

    const uint8_t* at_;
    const uint8_t* end_;
    uint32_t range_ = 0xFFFFFFFF;
    uint32_t code_ = 0;
};

template <int M>
struct NumberModel {
    Context u[M];
    Context v[M + 1];

    void encode(Encoder& e, const uint64_t x) {
        const int n = x == 0 ? 0 : 64 - __builtin_clzll(x);
        for (int k = 0; k < n; ++k) e.bit(u[k], 1);
        if (n < M) e.bit(u[n], 0);
        if (n >= 2) {
            e.bit(v[n], static_cast<uint32_t>((x >> (n - 2)) & 1));
            for (int k = n - 3; k >= 0; --k) e.direct(static_cast<uint32_t>((x >> k) & 1));
        }
    }
    uint64_t decode(Decoder& d) {
        int n = 0;
        while (n < M && d.bit(u[n])) ++n;
        if (n < 2) return static_cast<uint64_t>(n);
        uint64_t x = (uint64_t{1} << (n - 1)) | (uint64_t{d.bit(v[n])} << (n - 2));
        for (int k = n - 3; k >= 0; --k) x |= uint64_t{d.direct()} << k;
        return x;
    }
};

struct Model {
    NumberModel<64> table_first, table_gap;
    Context plain_end;
    NumberModel<32> plain_distance;
    Context equal[2];
    Context copy[5][9], match[5][9], pass[5][9], end[5][9];
    NumberModel<32> copies[5];
    Context zero[8], negative[8];
    Context beyond_one[8][2], beyond_two[8][2];
    NumberModel<32> distance;
    Context hit[3][17];
    NumberModel<33> new_label;
};

// One row: b[0] = 0, b[1..m] the boundaries, b[m + 1] = width; l[0..m] the
// runs' symbol indices; c[1..m] the boundaries' classes.
struct Row {
    std::vector<uint32_t> b, l;
    std::vector<uint8_t> c;
    uint32_t m = 0;
    void reserve(const uint32_t width) {
        b.assign(width + 2, 0);
        l.assign(width + 1, 0);
        c.assign(width + 2, 0);
    }
};

// The label context's s for a run starting at a boundary of class cls
// (kNoBoundary for run 0).
constexpr uint32_t kNoBoundary = 255;
inline uint32_t start_class(const uint32_t cls) {
    return cls == kNoBoundary ? 0 : cls == 3 ? 1 : cls == 7 ? 3 : 2;
}

// A run's label candidates: bit k of `count` set when candidate k
// (above(start), above(end - 1), l[j - 2]) is coded with HIT[k].
struct LabelCandidates {
    uint32_t cand[3];
    int count = 0;
};

inline void gather(LabelCandidates& lc, const bool later, const uint32_t a0, const uint32_t a1,
                   const uint32_t j, const uint32_t* l, const bool exclude_a0) {
    // Excluded: the left neighbour's label, and a0 when the run starts on an
    // exact match that was not a copy (so its label is not a0); each
    // candidate considered joins the excluded set.
    const uint32_t left = j >= 1 ? l[j - 1] : 0xFFFFFFFFu;
    int count = 0;
    if (later) {
        if (a0 != left && !exclude_a0) count |= 1;
        if (a1 != left && a1 != a0) count |= 2;
    }
    if (j >= 2) {
        const uint32_t c = l[j - 2];
        if (c != left && (!later || (c != a0 && c != a1))) count |= 4;
        lc.cand[2] = c;
    }
    lc.cand[0] = a0;
    lc.cand[1] = a1;
    lc.count = count;
}

}  // namespace proto
