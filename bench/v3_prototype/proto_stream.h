// The prototype's encoder and decoder of whole masks (see proto_codec.h).
// Stream: a 24-byte header (height, width, label bytes, variant, U, K), the
// stretches, zero fill to a multiple of 8, an 8-byte end offset per stretch
// but the last (as version 3's key row index), a 4-byte CRC-32C.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "proto_codec.h"

// 1: the decoder keeps label values per run and reads the labels above a run
// from the decoded row above in the raster (no cursor over the row above);
// 0: symbol indices and a cursor, as the encoder. Same bytes either way.
#ifndef ABOVE_FROM_RASTER
#define ABOVE_FROM_RASTER 1
#endif

// 1: runs are written with 32-byte stores (see fill_run); 0: memset/fill_n.
#ifndef WIDE_FILL
#define WIDE_FILL 1
#endif

// Turns a raster of integer labels into a checksummed byte stream and back, coding a row as
// boundaries between runs of equal labels, predicted from the last differing row above. MaskRuns
// and LabelIndex gather the runs and number the labels; MaskEncoder writes stretches from them,
// and MaskDecoder reads these back and paints the pixels as it goes. Encoder and decoder each hold
// a current and an above Row, a Model and the last new label, with Model and last label reset at
// every stretch. The decoder must read bits in exactly the order and with the model entries the
// encoder used, so plain_row, later_row and label change in pairs.
uint32_t proto_crc32c(const uint8_t* data, std::size_t size);

namespace proto {

// Thrown by the decoder when a stream breaks one of its rules. After the checksum has passed, the
// output may already be partly painted when this arrives.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// memcpy lets the address be unaligned; the bytes are in the host's own order.
inline void put32(uint8_t* at, const uint32_t v) { std::memcpy(at, &v, 4); }
inline uint32_t get32(const uint8_t* at) {
    uint32_t v;
    std::memcpy(&v, at, 4);
    return v;
}

// Columns where a row of T changes, compared 8 bytes at a time.
template <typename T>
inline uint32_t row_runs(const T* row, const uint32_t width, uint32_t* starts) {
    // Needs width of at least 1 and room for width entries in starts, since column 0 is always
    // reported and every further column may start a run.
    uint32_t m = 0;
    starts[m++] = 0;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(row);
    const std::size_t total = std::size_t{width} * sizeof(T);
    // The row is compared with itself shifted by one pixel, so byte offset `at` stands for pixel x
    // and is held against pixel x - 1.
    std::size_t at = sizeof(T);
    while (at + 8 <= total) {
        uint64_t a, b;
        std::memcpy(&a, bytes + at, 8);
        std::memcpy(&b, bytes + at - sizeof(T), 8);
        const uint64_t diff = a ^ b;
        if (diff == 0) {
            at += 8;
            continue;
        }
        // The lowest set bit marks the first differing byte on a little-endian host. With 2-byte
        // labels 5 5 5 9 9 9 9 9 the first window starts at byte 2, its lowest differing bit is
        // 34, so byte = 2 + 4 = 6 and x = 3.
        const std::size_t byte = at + (__builtin_ctzll(diff) >> 3);
        const std::size_t x = byte / sizeof(T);
        starts[m++] = static_cast<uint32_t>(x);
        // Resume one pixel after the change: several changes may lie in one window, and only the
        // first was taken.
        at = (x + 1) * sizeof(T);
    }
    // The tail, under 8 bytes, is compared pixel by pixel so that nothing past the row is read.
    for (std::size_t x = at / sizeof(T); x < width; ++x)
        if (row[x] != row[x - 1]) starts[m++] = static_cast<uint32_t>(x);
    return m;
}

// Symbol indices of label values: a direct table for one-byte labels, an
// open-addressing hash otherwise. Values are added once per run (a repeat
// of the last value is skipped), then table() sorts the distinct ones.
template <typename T>
class LabelIndex {
  public:
    // Must run before the first add(): seen_ has no initial value and the hash arrays start out
    // empty.
    void clear() {
        std::memset(seen_, 0, sizeof(seen_));
        keys_.assign(64, 0);
        used_.assign(64, 0);
        mask_ = 63;
        count_ = 0;
        has_last_ = false;
    }
    void add(const T v) {
        // has_last_ is needed because last_ holds 0 or a value from an earlier mask at first, and
        // a first label equal to it would otherwise be dropped.
        if (has_last_ && v == last_) return;
        has_last_ = true;
        last_ = v;
        if (sizeof(T) == 1) {
            seen_[v & 0xFF] = 1;
            return;
        }
        std::size_t h = hash(v);
        // Occupancy is tested through used_, not the key, because an empty slot also holds key 0
        // and label 0 is valid.
        while (used_[h]) {
            if (keys_[h] == v) return;
            h = (h + 1) & mask_;
        }
        used_[h] = 1;
        keys_[h] = v;
        // Growing early keeps the table under half full, so probing always meets a free slot. With
        // 64 slots the 32nd distinct label triggers it, as 64 > 63.
        if (2 * ++count_ > mask_) grow();
    }
    // Call once all labels are added: it also fixes the index that operator() returns, the label's
    // rank among the sorted ones. Labels 300, 0 and 7 give the table 0, 7, 300, so 7 gets index 1.
    std::vector<T> table() {
        std::vector<T> values;
        if (sizeof(T) == 1) {
            for (uint32_t v = 0; v < 256; ++v)
                if (seen_[v]) {
                    direct_[v] = static_cast<uint32_t>(values.size());
                    values.push_back(static_cast<T>(v));
                }
            return values;
        }
        for (std::size_t h = 0; h <= mask_; ++h)
            if (used_[h]) values.push_back(keys_[h]);
        std::sort(values.begin(), values.end());
        // slots_ runs parallel to keys_ and holds the rank of the key in the same slot; a later
        // add() that grows the table would break that pairing.
        slots_.assign(mask_ + 1, 0);
        for (std::size_t k = 0; k < values.size(); ++k) slots_[find(values[k])] = static_cast<uint32_t>(k);
        return values;
    }
    // Only for labels that were added before table(): a one-byte label not seen returns a stale or
    // zero entry.
    uint32_t operator()(const T v) const {
        if (sizeof(T) == 1) return direct_[v & 0xFF];
        return slots_[find(v)];
    }

  private:
    // Looks at keys only, so v must be present. Label 0 is still found in its own slot, because
    // add() put it in the first free slot of its probe path and nothing is ever removed.
    std::size_t find(const T v) const {
        std::size_t h = hash(v);
        while (keys_[h] != v) h = (h + 1) & mask_;
        return h;
    }
    void grow() {
        std::vector<T> keys(keys_);
        std::vector<uint8_t> used(used_);
        keys_.assign(2 * keys.size(), 0);
        used_.assign(2 * keys.size(), 0);
        // mask_ has to change before the keys are placed again, since hash() cuts its result with
        // it.
        mask_ = keys_.size() - 1;
        for (std::size_t k = 0; k < keys.size(); ++k)
            if (used[k]) {
                std::size_t h = hash(keys[k]);
                while (used_[h]) h = (h + 1) & mask_;
                used_[h] = 1;
                keys_[h] = keys[k];
            }
    }
    std::size_t hash(const T v) const {
        return static_cast<std::size_t>((uint64_t{v} * 0x9E3779B97F4A7C15ull) >> 40) & mask_;
    }
    uint8_t seen_[256];
    uint32_t direct_[256] = {};
    std::vector<T> keys_;
    std::vector<uint8_t> used_;
    std::vector<uint32_t> slots_;
    // mask_ is the slot count minus one; the count stays a power of two, so masking replaces a
    // modulo.
    std::size_t mask_ = 0, count_ = 0;
    T last_ = 0;
    bool has_last_ = false;
};

// Folds signed differences into unsigned ones with small sizes first: 0, -1, 1, -2 become 0, 1, 2,
// 3.
inline uint64_t zigzag(const int64_t d) { return d >= 0 ? uint64_t(2 * d) : uint64_t(-2 * d - 1); }
inline int64_t unzigzag(const uint64_t z) { return (z & 1) ? -int64_t((z + 1) >> 1) : int64_t(z >> 1); }

// The label context x of a later row's run.
inline uint32_t label_context(const uint32_t a0, const uint32_t a1, const uint32_t start_cls,
                              const bool end_is_exact) {
    // a0 and a1 are only tested for equality, so the decoder may pass label values where the
    // encoder passes symbol indices and still get the same context.
    return (a0 == a1 ? 1u : 0u) + 2 * start_class(start_cls) + (end_is_exact ? 8u : 0u);
}

// Within a row x must not decrease, because the cursor only moves forward; later_row sets it back
// to 0. The width stored after the last run stops the walk for x < width. With starts 0, 5, 9 and
// x = 6 the cursor stops at 1.
inline uint32_t above_at(const Row& above, uint32_t& cursor, const uint32_t x) {
    while (above.b[cursor + 1] <= x) ++cursor;
    return above.l[cursor];
}

// K as version 3's encoder chooses it (format.md section 7.9).
inline uint32_t choose_k(const std::size_t raster_bytes, const uint32_t height, const uint64_t runs) {
    // 0 means one stretch for the whole mask.
    if (raster_bytes < (std::size_t{4} << 20) || height < 64) return 0;
    // One stretch per 2^18 runs, rounded up and held to 2 to 32. 600000 runs give 3, and a height
    // of 1000 then gives K = 334, so stretches of 334, 334 and 332 rows.
    const uint64_t stretches = std::min<uint64_t>(32, std::max<uint64_t>(2, (runs + (1u << 18) - 1) >> 18));
    // The cap is there because the header has two bytes for K; very tall masks may therefore get
    // more than 32 stretches.
    return static_cast<uint32_t>(std::min<uint64_t>(65535, (height + stretches - 1) / stretches));
}

// The runs of a mask as the encoders walk them: every row that differs
// from the row above (and row 0), the symbol table and each run's symbol
// index.
template <typename T>
struct MaskRuns {
    // Needs height and width above 0. Results replace those of an earlier call, though starts
    // keeps its old size, so only its first total_runs entries count.
    void collect(const T* px, const uint32_t height, const uint32_t width) {
        equal.assign(height, false);
        source.assign(height, 0);
        first.assign(1, 0);
        starts.resize(std::size_t{width} + 1);
        std::vector<T> values;
        index.clear();
        std::size_t used = 0;
        uint32_t rows = 0;
        for (uint32_t y = 0; y < height; ++y) {
            const T* row = px + std::size_t{y} * width;
            if (y > 0 && std::memcmp(row, row - width, std::size_t{width} * sizeof(T)) == 0) {
                equal[y] = true;
                // An equal row stores no runs and points to those of the row above, so load()
                // works for it too.
                source[y] = source[y - 1];
                continue;
            }
            // row_runs can write up to width entries, so the room is made before the call;
            // doubling keeps the number of reallocations low.
            if (starts.size() < used + width + 1) starts.resize(2 * (used + width + 1));
            const uint32_t m = row_runs(row, width, &starts[used]);
            for (uint32_t r = 0; r < m; ++r) {
                const T v = row[starts[used + r]];
                values.push_back(v);
                index.add(v);
            }
            used += m;
            first.push_back(used);
            source[y] = rows++;
        }
        total_runs = used;
        table = index.table();
        symbols.resize(values.size());
        // A second pass is needed because an index is a rank among all labels, known only when the
        // last row has been read.
        for (std::size_t r = 0; r < values.size(); ++r) symbols[r] = index(values[r]);
    }


    // Row y's run starts and symbol indices into `row`, the row's end after
    // its last run.
    template <class Row>
    void load(Row& row, const uint32_t y, const uint32_t width) const {
        const uint32_t s = source[y];
        const std::size_t a = first[s], z = first[s + 1];
        // m counts the boundaries inside the row, one less than its runs: b[1] to b[m] are
        // boundaries and run r has label l[r]. The classes c are left to the row coders, which set
        // them as they go.
        const uint32_t m = static_cast<uint32_t>(z - a - 1);
        row.m = m;
        for (uint32_t r = 0; r <= m; ++r) {
            row.b[r] = starts[a + r];
            row.l[r] = symbols[a + r];
        }
        row.b[m + 1] = width;
    }

    std::vector<bool> equal;
    // Position of the row's runs in first. Rows A, A, B give 0, 0, 1, and first then holds 0, the
    // runs of A, and the runs of A and B together.
    std::vector<uint32_t> source;
    std::vector<std::size_t> first;
    std::vector<uint32_t> starts;
    std::vector<uint32_t> symbols;
    std::vector<T> table;
    LabelIndex<T> index;
    std::size_t total_runs = 0;
};

template <typename T, int V>
class MaskEncoder {
  public:
    std::vector<uint8_t> encode(const T* px, const uint32_t height, const uint32_t width) {
        std::vector<uint8_t> out(24, 0);
        out[20] = sizeof(T);
        out[4] = static_cast<uint8_t>(V);
        put32(&out[12], height);
        put32(&out[16], width);
        // An empty mask is just the header and the checksum, 28 bytes, the smallest size decode()
        // accepts.
        if (height == 0 || width == 0) return finish(out, {});
        px_ = px;
        width_ = width;
        runs_.collect(px, height, width);
        const uint32_t k = choose_k(std::size_t{height} * width * sizeof(T), height, runs_.total_runs);
        out[22] = static_cast<uint8_t>(k);
        out[23] = static_cast<uint8_t>(k >> 8);
        put32(&out[8], static_cast<uint32_t>(runs_.table.size()));
        cur_row_->reserve(width);
        above_row_->reserve(width);
        std::vector<uint64_t> ends;
        for (uint32_t first = 0; first < height; first += k ? k : height) {
            const uint32_t stop = k ? std::min(height, first + k) : height;
            // Fresh state per stretch means a stretch needs nothing from earlier ones except the
            // label table, which is written in the first stretch only.
            model_ = Model{};
            last_ = 0;
            std::vector<uint8_t> walk, labels;
            Encoder e(V == TWO_CODERS ? walk : out);
            Encoder second(labels);
            // Labels go through le_, so the row coders need not know whether they share the coder
            // of the boundaries.
            le_ = V == TWO_CODERS ? &second : &e;
            if (first == 0) code_table(e);
            bool previous_equal = false;
            for (uint32_t y = first; y < stop; ++y) {
                if (y == first) {
                    // The first row is written in full even when it equals the row above, because
                    // that row belongs to another stretch.
                    load(y, width);
                    plain_row(e);
                } else {
                    const bool equal = runs_.equal[y];
                    e.bit(model_.equal[previous_equal ? 1 : 0], equal);
                    previous_equal = equal;
                    // No swap here: the current Row still holds the same runs, with the classes
                    // set when it was coded, and becomes the above Row of the next differing row.
                    if (equal) continue;
                    std::swap(cur_row_, above_row_);
                    load(y, width);
                    later_row(e);
                }
            }
            // The coder must be finished before any size is taken, as both the length prefix and
            // the end offset depend on it.
            e.finish();
            if (V == TWO_CODERS) {
                second.finish();
                // Length of the boundary part, 7 bits per byte, low bits first, the high bit set
                // while more follow. 300 becomes 172, 2.
                for (std::size_t n = walk.size();; n >>= 7) {
                    out.push_back(static_cast<uint8_t>((n & 127) | (n >= 128 ? 128 : 0)));
                    if (n < 128) break;
                }
                out.insert(out.end(), walk.begin(), walk.end());
                out.insert(out.end(), labels.begin(), labels.end());
            }
            // Offsets count from the end of the header, which is 24 bytes long.
            ends.push_back(out.size() - 24);
        }
        // The last end is not stored; the decoder takes the start of the index instead and so has
        // to allow for the zero fill.
        ends.pop_back();
        return finish(out, ends);
    }

  private:
    static std::vector<uint8_t> finish(std::vector<uint8_t>& out, const std::vector<uint64_t>& ends) {
        while ((out.size() - 24) % 8) out.push_back(0);
        for (const uint64_t end : ends) {
            // Offsets are stored in bits, so a stretch ending at byte 100 is written as 800.
            const uint64_t bits = 8 * end;
            const std::size_t at = out.size();
            out.resize(at + 8);
            std::memcpy(&out[at], &bits, 8);
        }
        // Taken last, so the checksum covers the header, the stretches, the fill and the index.
        const uint32_t crc = proto_crc32c(out.data(), out.size());
        const std::size_t at = out.size();
        out.resize(at + 4);
        put32(&out[at], crc);
        return std::move(out);
    }

    void load(const uint32_t y, const uint32_t width) { runs_.load(*cur_row_, y, width); }

    void code_table(Encoder& e) {
        model_.table_first.encode(e, uint64_t{runs_.table[0]});
        // The table is sorted without repeats, so each gap is at least 1 and is written less 1.
        // Labels 3, 4, 10 are coded as 3, 0, 5.
        for (std::size_t i = 1; i < runs_.table.size(); ++i)
            model_.table_gap.encode(e, uint64_t{runs_.table[i]} - uint64_t{runs_.table[i - 1]} - 1);
    }

    void label(Encoder& e, const bool later, const uint32_t j, const uint32_t start, const uint32_t end,
               const uint32_t start_cls, const bool end_exact, const bool exclude_a0) {
        // Context 16 is used for rows coded without a row above.
        uint32_t a0 = 0, a1 = 0, x = 16;
        if (later) {
            a0 = above_at(*above_row_, cursor_, start);
            // a0 and a1 are the labels above the run's first and last pixel. The start is asked
            // for first because the cursor cannot go back.
            a1 = above_at(*above_row_, cursor_, end - 1);
            x = label_context(a0, a1, start_cls, end_exact);
        }
        LabelCandidates lc;
        gather(lc, later, a0, a1, j, cur_row_->l.data(), exclude_a0);
        const uint32_t v = cur_row_->l[j];
        for (int k = 0; k < 3; ++k) {
            // lc.count is used as a bit mask: no bit is written for a candidate that is not
            // present, and the decoder skips the same ones.
            if (!((lc.count >> k) & 1)) continue;
            const bool hit = lc.cand[k] == v;
            e.bit(model_.hit[k][x], hit);
            if (hit) return;
        }
        model_.new_label.encode(e, zigzag(int64_t{v} - int64_t{last_}));
        // Moves only on a new label, not on a candidate hit; the decoder does the same, or the
        // next difference would be read wrongly.
        last_ = v;
    }

    // Each boundary is followed by the label of the run it ends. Starts 0, 4, 9 give distances 3
    // and 4, each less 1 as a run has at least one pixel, then the end bit and the last label.
    void plain_row(Encoder& e) {
        uint32_t pos = 0;
        const uint32_t m = cur_row_->m;
        for (uint32_t j = 1; j <= m; ++j) {
            e.bit(model_.plain_end, 0);
            model_.plain_distance.encode(e, cur_row_->b[j] - pos - 1);
            pos = cur_row_->b[j];
            // Class 7 marks a boundary with no partner above. Matched ones get their shift plus 3,
            // so 0 to 6, with 3 for an exact one.
            cur_row_->c[j] = 7;
            label(*le_, false, j - 1, 0, 0, 0, false, false);
        }
        e.bit(model_.plain_end, 1);
        label(*le_, false, m, 0, 0, 0, false, false);
    }

    // Counts how many boundaries in a row, from j here and i above, agree in both column and the
    // label that starts there.
    uint32_t copies_ahead(const uint32_t j, const uint32_t i) const {
        uint32_t t = 0;
        while (j + t <= cur_row_->m && i + t <= above_row_->m && cur_row_->b[j + t] == above_row_->b[i + t] &&
               cur_row_->l[j + t] == above_row_->l[i + t])
            ++t;
        return t;
    }

    void later_row(Encoder& e) {
        const Row& a = *above_row_;
        const uint32_t r = a.m;
        // i is the next unused boundary above and pos the last boundary of this row. q records the
        // last event: 0 none yet, 1 copy or exact match, 2 shifted match, 3 pass, 4 new boundary.
        uint32_t i = 1, q = 0, pos = 0;
        uint32_t start_cls = kNoBoundary;
        bool start_copy = false, start_exact = false;
        uint32_t pending = 0;
        bool count_point = true;
        cursor_ = 0;
        const uint32_t m = cur_row_->m;
        // The extra round j = m + 1 codes the row's end and the label of the last run.
        for (uint32_t j = 1; j <= m + 1; ++j) {
            const bool at_end = j == m + 1;
            const uint32_t b = at_end ? width_ + 8 : cur_row_->b[j];
            uint32_t cls = 7;
            bool copy = false;
            // One count covers a whole chain of copies, so it is written again only after a match,
            // a pass or a new boundary. With three copies ahead, a 3 is written and the next three
            // boundaries cost no bits.
            if (V == COPY_COUNT && count_point && i <= r) {
                pending = at_end ? 0 : copies_ahead(j, i);
                model_.copies[q].encode(e, pending);
                count_point = false;
            }
            for (;;) {
                if (i > r) break;
                const uint32_t c = a.c[i];
                if (V == COPY_COUNT && pending > 0) {
                    --pending;
                    copy = true;
                    break;
                }
                const bool is_copy = !at_end && a.b[i] == b && a.l[i] == cur_row_->l[j];
                if (V == COPY) {
                    e.bit(model_.copy[q][c], is_copy);
                    if (is_copy) {
                        copy = true;
                        break;
                    }
                }
                // A boundary above lying more than 3 columns to the left is passed. The first one
                // within 3 is taken, not the nearest: with 8 and 10 above and b = 10, boundary 8
                // matches with shift 2 and class 5.
                if (!at_end && a.b[i] + 3 < b) {
                    e.bit(model_.match[q][c], 0);
                    e.bit(model_.pass[q][c], 1);
                    ++i;
                    q = 3;
                    if (V == COPY_COUNT) {
                        pending = copies_ahead(j, i);
                        if (i <= r) model_.copies[q].encode(e, pending);
                    }
                    continue;
                }
                break;
            }
            if (copy) {
                cls = 3;
                ++i;
                q = 1;
            } else if (!at_end && i <= r && a.b[i] <= b + 3) {
                const uint32_t c = a.c[i];
                e.bit(model_.match[q][c], 1);
                const int d = int(b) - int(a.b[i]);
                // The shift goes out as nonzero, sign, above 1, above 2, stopping once settled.
                // Shift 2 writes 1, 0, 1, 0 and shift -3 writes 1, 1, 1, 1.
                e.bit(model_.zero[c], d != 0);
                if (d != 0) {
                    const uint32_t g = d < 0;
                    e.bit(model_.negative[c], g);
                    const int mag = d < 0 ? -d : d;
                    e.bit(model_.beyond_one[c][g], mag > 1);
                    if (mag > 1) e.bit(model_.beyond_two[c][g], mag > 2);
                }
                cls = uint32_t(d + 3);
                ++i;
                q = d == 0 ? 1 : 2;
                count_point = true;
            } else {
                // Class 8 stands for no boundary left above; the match and pass bits are then left
                // out, as the decoder's loop does not run either.
                const uint32_t c = i <= r ? a.c[i] : 8;
                if (i <= r) {
                    e.bit(model_.match[q][c], 0);
                    e.bit(model_.pass[q][c], 0);
                }
                e.bit(model_.end[q][c], at_end);
                if (!at_end) {
                    model_.distance.encode(e, b - pos - 1);
                    q = 4;
                    count_point = true;
                }
            }
            // Run j - 1 ends here: its label, unless it started with a copy.
            const uint32_t end = at_end ? width_ : b;
            const uint32_t start = cur_row_->b[j - 1];
            // The label waits until the run's end is known, as its context needs the pixel above
            // the last column. A run that starts with a copy has the label of the run above it, so
            // nothing is written. An exact start that was not a copy means the label differs from
            // a0, hence the exclusion.
            if (!start_copy)
                label(*le_, true, j - 1, start, end, start_cls, !at_end && cls == 3,
                      (V == COPY || V == COPY_COUNT) && start_exact);
            if (at_end) break;
            cur_row_->c[j] = static_cast<uint8_t>(cls);
            pos = b;
            start_cls = cls;
            start_copy = copy;
            start_exact = cls == 3 && !copy;
        }
    }

    const T* px_ = nullptr;
    uint32_t width_ = 0;
    MaskRuns<T> runs_;
    Model model_;
    Row rows_[2];
    Row* cur_row_ = &rows_[0];
    Row* above_row_ = &rows_[1];
    uint32_t cursor_ = 0;
    uint32_t last_ = 0;
    Encoder* le_ = nullptr;
};

// n must be at least 1, as the wide path stores 32 bytes before its first test. Since limit is the
// end of the whole raster, a store may reach into the next stretch's first row, so stretches have
// to be painted in order.
template <typename T>
inline void fill_run(T* at, const uint32_t n, const T v, const T* limit) {
    if (!WIDE_FILL) {
        if (sizeof(T) == 1)
            std::memset(at, static_cast<int>(v), n);
        else
            std::fill_n(at, n, v);
        return;
    }
    // Runs are written left to right and rows top to bottom, so 32-byte
    // stores may run past the run's end inside the raster: later runs
    // overwrite those pixels. Only near the raster's end the exact fill.
    uint8_t* p = reinterpret_cast<uint8_t*>(at);
    const std::size_t bytes = std::size_t{n} * sizeof(T);
    // Stores are rounded up to a multiple of 32, so they overrun by at most 31 bytes. 40 one-byte
    // pixels write 64 bytes and take this exact path when fewer than 72 remain.
    if (reinterpret_cast<const uint8_t*>(limit) - p < static_cast<std::ptrdiff_t>(bytes + 32)) {
        std::fill_n(at, n, v);
        return;
    }
    // The multiplication repeats the label across 8 bytes; an 8-byte label already fills the
    // pattern.
    uint64_t pattern = v;
    if (sizeof(T) == 1) pattern *= 0x0101010101010101ull;
    if (sizeof(T) == 2) pattern *= 0x0001000100010001ull;
    if (sizeof(T) == 4) pattern *= 0x0000000100000001ull;
    std::size_t k = 0;
    do {
        std::memcpy(p + k, &pattern, 8);
        std::memcpy(p + k + 8, &pattern, 8);
        std::memcpy(p + k + 16, &pattern, 8);
        std::memcpy(p + k + 24, &pattern, 8);
        k += 32;
    } while (k < bytes);
}

template <typename T, int V>
class MaskDecoder {
  public:
    // T and V must be those the stream was written with, as they are not read from the header, and
    // out must have room for height * width labels.
    void decode(const uint8_t* s, const std::size_t size, T* out) {
        if (size < 28) throw Failure("short stream");
        if (proto_crc32c(s, size - 4) != get32(s + size - 4)) throw Failure("checksum");
        const uint32_t height = get32(s + 12), width = get32(s + 16);
        const uint32_t k = s[22] | (uint32_t{s[23]} << 8);
        u_ = get32(s + 8);
        width_ = width;
        limit_ = out + std::size_t{height} * width;
        if (height == 0 || width == 0) return;
        const uint32_t stretches = k ? (height + k - 1) / k : 1;
        // The index sits just before the checksum and has one entry less than there are stretches.
        const std::size_t index_at = size - 4 - 8 * std::size_t{stretches - 1};
        cur_row_->reserve(width);
        above_row_->reserve(width);
        for (uint32_t j = 0; j < stretches; ++j) {
            const std::size_t begin = j ? 24 + entry(s, index_at, j - 1) : 24;
            const std::size_t end = j + 1 < stretches ? 24 + entry(s, index_at, j) : index_at;
            if (begin + 4 > end || end > index_at) throw Failure("stretch bounds");
            std::size_t split = begin, walk = end;
            if (V == TWO_CODERS) {
                std::size_t n = 0;
                // Reads the length prefix of at most five bytes; what follows up to walk are
                // boundaries, the rest labels.
                for (int shift = 0;; shift += 7) {
                    if (split >= end || shift > 28) throw Failure("stretch split");
                    const uint8_t byte = s[split++];
                    n |= std::size_t{byte & 127u} << shift;
                    if (byte < 128) break;
                }
                if (n > end - split) throw Failure("stretch split");
                walk = split + n;
            }
            // With a single coder walk equals end, so second covers no bytes and is not used.
            Decoder d(s + split, s + walk);
            Decoder second(s + walk, s + end);
            ld_ = V == TWO_CODERS ? &second : &d;
            model_ = Model{};
            last_ = 0;
            if (j == 0) read_table(d);
            const uint32_t first = j * (k ? k : height);
            const uint32_t stop = k ? std::min(height, first + k) : height;
            bool previous_equal = false;
            for (uint32_t y = first; y < stop; ++y) {
                T* row = out + std::size_t{y} * width;
                if (y == first) {
                    plain_row(d, row);
                    continue;
                }
                const bool equal = d.bit(model_.equal[previous_equal ? 1 : 0]);
                previous_equal = equal;
                if (equal) {
                    // The row above is complete by now, and the copy also overwrites what its last
                    // wide store may have left in this row.
                    std::memcpy(row, row - width, std::size_t{width} * sizeof(T));
                    continue;
                }
                std::swap(cur_row_, above_row_);
                later_row(d, row);
            }
            if (V == TWO_CODERS) {
                if (d.read(s + split) != walk - split) throw Failure("stretch length");
                const std::size_t read = second.read(s + walk), length = end - walk;
                const bool last = j + 1 == stretches;
                // A stretch must be used up exactly, except the last, whose range includes up to 7
                // bytes of fill: 13 bytes read pass with a length of 16, but not with 21.
                if (last ? !(read <= length && length < read + 8) : read != length)
                    throw Failure("stretch length");
                continue;
            }
            const std::size_t read = d.read(s + begin), length = end - begin;
            const bool last = j + 1 == stretches;
            if (last ? !(read <= length && length < read + 8) : read != length)
                throw Failure("stretch length");
        }
    }

  private:
    static std::size_t entry(const uint8_t* s, const std::size_t index_at, const uint32_t j) {
        uint64_t bits;
        std::memcpy(&bits, s + index_at + 8 * std::size_t{j}, 8);
        // The bound is checked before the caller adds 24, so that sum cannot wrap.
        if (bits % 8 || bits / 8 > index_at) throw Failure("index entry");
        return static_cast<std::size_t>(bits / 8);
    }

    void read_table(Decoder& d) {
        table_.resize(u_);
        const uint64_t top = sizeof(T) == 4 ? 0xFFFFFFFFull : (uint64_t{1} << (8 * sizeof(T))) - 1;
        uint64_t v = model_.table_first.decode(d);
        for (uint32_t i = 0; i < u_; ++i) {
            if (i > 0) {
                const uint64_t gap = model_.table_gap.decode(d);
                // Tested before adding so v cannot pass the type's top. With one-byte labels and v
                // = 250, gap 4 gives 255 and gap 5 is refused. The first value is checked below
                // before any gap is read, so top - v does not wrap.
                if (gap >= top - v) throw Failure("table entry");
                v += gap + 1;
            }
            if (v > top) throw Failure("table entry");
            table_[i] = static_cast<T>(v);
        }
    }

    __attribute__((always_inline)) uint32_t label(Decoder& d, const bool later, const uint32_t j,
                                                  const uint32_t start, const uint32_t end,
                                                  const uint32_t start_cls, const bool end_exact,
                                                  const bool exclude_a0) {
        uint32_t a0 = 0, a1 = 0, x = 16;
        const uint32_t* l = cur_row_->l.data();
        if (later) {
            if (ABOVE_FROM_RASTER) {
                // The pixels above hold label values, so the candidates and l hold values as well,
                // not symbol indices.
                a0 = above_px_[start];
                a1 = above_px_[end - 1];
            } else {
                a0 = above_at(*above_row_, cursor_, start);
                a1 = above_at(*above_row_, cursor_, end - 1);
            }
            x = label_context(a0, a1, start_cls, end_exact);
        }
        LabelCandidates lc;
        gather(lc, later, a0, a1, j, l, exclude_a0);
        if (V == TODAY_MASKED) {
            // Branch-free form of the loop below. A cbit with condition 0 has to yield 0 and leave
            // the coder as it was, because the encoder wrote no bit there.
            const uint32_t h0 = d.cbit(model_.hit[0][x], lc.count & 1);
            const uint32_t h1 = d.cbit(model_.hit[1][x], ((lc.count >> 1) & 1) & (h0 ^ 1));
            const uint32_t h2 = d.cbit(model_.hit[2][x], ((lc.count >> 2) & 1) & ((h0 | h1) ^ 1));
            if (h0 | h1 | h2) return h0 ? lc.cand[0] : h1 ? lc.cand[1] : lc.cand[2];
        } else {
            for (int k = 0; k < 3; ++k)
                if (((lc.count >> k) & 1) && d.bit(model_.hit[k][x])) return lc.cand[k];
        }
        const int64_t v = int64_t{last_} + unzigzag(model_.new_label.decode(d));
        if (v < 0 || v >= int64_t{u_}) throw Failure("label");
        if (ABOVE_FROM_RASTER) {
            const uint32_t value = table_[static_cast<std::size_t>(v)];
            // Neighbouring runs always differ, or they would be one run, so a repeat means a bad
            // stream.
            if (j >= 1 && value == l[j - 1]) throw Failure("label");
            // last_ stays a symbol index even when l holds values, as new labels are coded as
            // differences of indices.
            last_ = static_cast<uint32_t>(v);
            return value;
        }
        if (j >= 1 && uint32_t(v) == l[j - 1]) throw Failure("label");
        last_ = static_cast<uint32_t>(v);
        return last_;
    }

    void plain_row(Decoder& d, T* row) {
        uint32_t pos = 0, j = 1;
        for (;;) {
            const bool at_end = d.bit(model_.plain_end);
            uint32_t end = width_;
            if (!at_end) {
                // Summed in 64 bits so a huge distance is caught by the width test instead of
                // wrapping.
                const uint64_t b = uint64_t{pos} + 1 + model_.plain_distance.decode(d);
                if (b >= width_) throw Failure("boundary");
                end = static_cast<uint32_t>(b);
            }
            const uint32_t v = label(*ld_, false, j - 1, 0, 0, 0, false, false);
            cur_row_->l[j - 1] = v;
            fill_run(row + pos, end - pos, ABOVE_FROM_RASTER ? static_cast<T>(v) : table_[v], limit_);
            if (at_end) break;
            cur_row_->b[j] = end;
            cur_row_->c[j] = 7;
            pos = end;
            ++j;
        }
        cur_row_->m = j - 1;
        // The width after the last boundary is the stop that above_at relies on when this becomes
        // the row above.
        cur_row_->b[j] = width_;
    }

    void later_row(Decoder& d, T* row) {
        // Only valid for rows after a stretch's first. Fills run to the right, so the row above
        // stays intact while it is read.
        above_px_ = row - width_;
        const Row& a = *above_row_;
        const uint32_t r = a.m;
        uint32_t i = 1, q = 0, pos = 0, j = 1;
        uint32_t start_cls = kNoBoundary;
        bool start_copy = false, start_exact = false;
        uint32_t pending = 0;
        bool count_point = true;
        cursor_ = 0;
        for (;;) {
            bool at_end = false, copy = false;
            uint32_t b = 0, cls = 7;
            if (V == COPY_COUNT && count_point && i <= r) {
                pending = static_cast<uint32_t>(model_.copies[q].decode(d));
                count_point = false;
            }
            int event = 0;  // 0 new or end, 1 copy, 2 match
            // Walks the boundaries above until one is copied or matched, or the bits say a new
            // boundary or the end comes next. The test on i also stops a count larger than the
            // boundaries left.
            while (i <= r) {
                const uint32_t c = a.c[i];
                if (V == COPY_COUNT && pending > 0) {
                    --pending;
                    event = 1;
                    break;
                }
                if (V == COPY && d.bit(model_.copy[q][c])) {
                    event = 1;
                    break;
                }
                if (d.bit(model_.match[q][c])) {
                    event = 2;
                    break;
                }
                if (!d.bit(model_.pass[q][c])) break;
                ++i;
                q = 3;
                if (V == COPY_COUNT && i <= r) pending = static_cast<uint32_t>(model_.copies[q].decode(d));
            }
            if (event == 1) {
                b = a.b[i];
                copy = true;
                cls = 3;
                ++i;
                q = 1;
            } else if (event == 2) {
                const uint32_t c = a.c[i];
                int dd = 0;
                // Same bits as the branch below without jumps: the size is the sum of the three
                // bits, so 1, 1, 0 gives 2, and a zero first bit gives shift 0.
                if (V == TODAY_MASKED) {
                    const uint32_t z = d.bit(model_.zero[c]);
                    const uint32_t g = d.cbit(model_.negative[c], z);
                    const uint32_t b1 = d.cbit(model_.beyond_one[c][g], z);
                    const uint32_t b2 = d.cbit(model_.beyond_two[c][g], b1);
                    const int mag = int(z + b1 + b2);
                    dd = g ? -mag : mag;
                } else if (d.bit(model_.zero[c])) {
                    const uint32_t g = d.bit(model_.negative[c]);
                    int mag = 1;
                    if (d.bit(model_.beyond_one[c][g])) mag = 2 + int(d.bit(model_.beyond_two[c][g]));
                    dd = g ? -mag : mag;
                }
                // Signed so that a shift to the left of column 0 shows up as negative: 1 with
                // shift -3 is -2 and is refused.
                const int64_t bb = int64_t{a.b[i]} + dd;
                if (bb <= int64_t{pos} || bb >= int64_t{width_}) throw Failure("boundary");
                b = static_cast<uint32_t>(bb);
                cls = uint32_t(dd + 3);
                ++i;
                q = dd == 0 ? 1 : 2;
                count_point = true;
            } else {
                const uint32_t c = i <= r ? a.c[i] : 8;
                at_end = d.bit(model_.end[q][c]);
                if (!at_end) {
                    const uint64_t bb = uint64_t{pos} + 1 + model_.distance.decode(d);
                    if (bb >= width_) throw Failure("boundary");
                    b = static_cast<uint32_t>(bb);
                    q = 4;
                    count_point = true;
                }
            }
            // Only the lower side needs a test: boundaries above were checked against the width
            // when their own row was decoded.
            if (copy && b <= pos) throw Failure("boundary");
            const uint32_t end = at_end ? width_ : b;
            const uint32_t start = pos;
            if (!start_copy)
                cur_row_->l[j - 1] = label(*ld_, true, j - 1, start, end, start_cls, !at_end && cls == 3,
                                      (V == COPY || V == COPY_COUNT) && start_exact);
            const uint32_t label_of_run = cur_row_->l[j - 1];
            fill_run(row + start, end - start,
                     ABOVE_FROM_RASTER ? static_cast<T>(label_of_run) : table_[label_of_run], limit_);
            if (at_end) break;
            cur_row_->b[j] = b;
            cur_row_->c[j] = static_cast<uint8_t>(cls);
            // i has already moved on, so i - 1 is the copied boundary. The label is set now
            // because the next round reads none for this run.
            if (copy) cur_row_->l[j] = a.l[i - 1];
            pos = b;
            start_cls = cls;
            start_copy = copy;
            start_exact = cls == 3 && !copy;
            ++j;
        }
        cur_row_->m = j - 1;
        cur_row_->b[j] = width_;
    }

    uint32_t width_ = 0, u_ = 0;
    std::vector<T> table_;
    Model model_;
    Row rows_[2];
    // The two pointers are swapped instead of moving row contents; the row just decoded becomes
    // the one above.
    Row* cur_row_ = &rows_[0];
    Row* above_row_ = &rows_[1];
    uint32_t cursor_ = 0;
    uint32_t last_ = 0;
    Decoder* ld_ = nullptr;
    const T* limit_ = nullptr;
    const T* above_px_ = nullptr;
};

}  // namespace proto
