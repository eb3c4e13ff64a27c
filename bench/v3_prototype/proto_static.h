// Version 3's information coded with fixed frequency tables (measurement
// only): the same rows, boundaries against the row above, label candidates
// and symbol table as proto_stream.h's TODAY, but every event is one symbol
// of a small alphabet, coded by a table-driven rANS coder whose tables are
// given to the encoder and decoder (trained beforehand on other masks), not
// adapted nor described in the stream.
//
// Symbols and their contexts (kContexts tables of at most 16 symbols):
// - EQUAL[previous row equal]: the row equals the row above (2 symbols);
// - PLAIN: a key row's next boundary, 0 for the row's end, 1 + n for a
//   distance of n binary digits (n < 14), 15 an escape (n - 14 in 6 raw bits);
// - STEP[mode][class of the above boundary, 8 past the last]: one step of the
//   walk over the row above, 0 passes the above boundary, 1..7 a boundary
//   at its column + (symbol - 4), 8 a new boundary (its distance follows as a
//   number), 9 the row's end;
// - LABEL[candidates present][x]: the run's label, 0..2 candidate k, 3 a new
//   label (a number follows), coded only when some candidate is present;
// - numbers (DISTANCE, NEW_LABEL, TABLE_FIRST, TABLE_GAP): n binary digits
//   as symbol n (15 an escape, n - 15 in 6 raw bits), then the n - 1 digits
//   below the top one raw.
// Raw digits go through the same rANS state, 16 at most at a time.
//
// Stream: proto_stream.h's frame (24-byte header, stretches, index,
// CRC-32C); each stretch is the 32-bit words of a rANS coder with a 64-bit
// state (2^14 frequency total), its final state(s) first. Variants:
// - LANES 2: the labels' symbols and numbers through a second state over
//   the same words, so that they do not wait for the walk's state;
// - K table sets (StaticTableSets): each stretch starts with the pick of a
//   set per group of contexts, log2 K raw digits each;
// - the decoder's GUESS: a label's most probable choice taken before the
//   search confirms it (same streams).
#pragma once

#include <emmintrin.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "proto_stream.h"

namespace proto {

constexpr int kStaticBits = 14;
constexpr uint32_t kStaticTotal = 1u << kStaticBits;
constexpr uint64_t kRansLow = 1ull << 31;

enum : int {
    CTX_EQUAL = 0,
    CTX_PLAIN = 2,
    CTX_STEP = 3,
    CTX_DISTANCE = CTX_STEP + 5 * 9,
    CTX_LABEL = CTX_DISTANCE + 1,
    CTX_NEW_LABEL = CTX_LABEL + 8 * 17,
    CTX_TABLE_FIRST = CTX_NEW_LABEL + 1,
    CTX_TABLE_GAP = CTX_TABLE_FIRST + 1,
    kContexts = CTX_TABLE_GAP + 1,
};

inline int alphabet_size(const int ctx) {
    if (ctx < CTX_PLAIN) return 2;
    if (ctx >= CTX_STEP && ctx < CTX_DISTANCE) return 10;
    if (ctx >= CTX_LABEL && ctx < CTX_NEW_LABEL) return 4;
    return 16;
}

// One context's table: cumulative frequencies (0x7FFF past the alphabet, so
// that a 16-way comparison finds the symbol) and frequencies, of 2^14; the
// decoder reads only these 64 bytes. The encoder's cost of each symbol in
// bits follows.
struct alignas(64) StaticTable {
    int16_t cum[16];
    uint16_t freq[16];
    float bits[16];
    // The most probable symbol, its frequency and start (see symbol_guess).
    uint16_t mps, mps_freq, mps_cum;
};

using StaticCounts = std::vector<double>;  // kContexts * 16

// Tables from (weighted) counts: every symbol of the alphabet gets at least
// frequency 1, the rest is shared in proportion to the counts.
inline std::vector<StaticTable> build_tables(const StaticCounts& counts) {
    std::vector<StaticTable> tables(kContexts);
    for (int ctx = 0; ctx < kContexts; ++ctx) {
        const int n = alphabet_size(ctx);
        const double* c = &counts[std::size_t(ctx) * 16];
        double total = 0;
        for (int k = 0; k < n; ++k) total += c[k];
        uint32_t f[16] = {};
        uint32_t sum = 0;
        int largest = 0;
        for (int k = 0; k < n; ++k) {
            const double share = total > 0 ? c[k] / total : 1.0 / n;
            f[k] = 1 + static_cast<uint32_t>(std::floor(share * (kStaticTotal - n)));
            sum += f[k];
            if (f[k] > f[largest]) largest = k;
        }
        f[largest] += kStaticTotal - sum;
        StaticTable& t = tables[ctx];
        t.mps = static_cast<uint16_t>(largest);
        uint32_t at = 0;
        for (int k = 0; k < 16; ++k) {
            t.cum[k] = k < n ? static_cast<int16_t>(at) : int16_t{0x7FFF};
            t.freq[k] = static_cast<uint16_t>(k < n ? f[k] : 0);
            t.bits[k] = k < n ? static_cast<float>(kStaticBits - std::log2(double(f[k]))) : 0.0f;
            at += k < n ? f[k] : 0;
        }
        t.mps_freq = t.freq[t.mps];
        t.mps_cum = static_cast<uint16_t>(t.cum[t.mps]);
    }
    return tables;
}

// K trained table sets: a stretch picks, for each group of contexts (the
// walk's steps, the labels' choices, the rest), the set its symbols cost the
// least in, and codes the picks as 2 raw binary digits per group at its
// start (none when K is 1).
using StaticTableSets = std::vector<std::vector<StaticTable>>;
constexpr int kGroups = 3;
inline int group_of(const int ctx) {
    if (ctx >= CTX_STEP && ctx < CTX_DISTANCE) return 0;
    if (ctx >= CTX_LABEL && ctx < CTX_NEW_LABEL) return 1;
    return 2;
}
inline int choice_bits(const std::size_t sets) {
    int bits = 0;
    while ((std::size_t{1} << bits) < sets) ++bits;
    return bits;
}

// Cost in bits of (weighted) counts, over the contexts of one group.
inline double group_cost(const StaticCounts& counts, const std::vector<StaticTable>& tables, const int group) {
    double bits = 0;
    for (int ctx = 0; ctx < kContexts; ++ctx) {
        if (group_of(ctx) != group) continue;
        for (int k = 0; k < 16; ++k) {
            const double c = counts[std::size_t(ctx) * 16 + k];
            if (c > 0) bits += c * (kStaticBits - std::log2(double(tables[ctx].freq[k])));
        }
    }
    return bits;
}

// K table sets from the training masks' counts: for each group of contexts
// the masks are clustered (k-means, a mask joining the cluster whose tables
// code its symbols of that group in the fewest bits), each cluster's tables
// learnt from its masks.
inline StaticTableSets train_sets(const std::vector<const StaticCounts*>& masks, const int k) {
    const std::size_t cells = std::size_t(kContexts) * 16;
    StaticCounts all(cells, 0.0);
    for (const StaticCounts* m : masks)
        for (std::size_t c = 0; c < cells; ++c) all[c] += (*m)[c];
    StaticTableSets sets(k, build_tables(all));
    if (k == 1) return sets;
    for (int group = 0; group < kGroups; ++group) {
        std::vector<int> cluster(masks.size());
        for (std::size_t i = 0; i < masks.size(); ++i) cluster[i] = int(i % k);
        std::vector<std::vector<StaticTable>> tables(k, sets[0]);
        for (int pass = 0; pass < 10; ++pass) {
            for (int c = 0; c < k; ++c) {
                StaticCounts sum(cells, 0.0);
                bool any = false;
                for (std::size_t i = 0; i < masks.size(); ++i)
                    if (cluster[i] == c) {
                        any = true;
                        for (std::size_t x = 0; x < cells; ++x) sum[x] += (*masks[i])[x];
                    }
                if (any) tables[c] = build_tables(sum);
            }
            for (std::size_t i = 0; i < masks.size(); ++i) {
                double best = 0;
                for (int c = 0; c < k; ++c) {
                    const double cost = group_cost(*masks[i], tables[c], group);
                    if (c == 0 || cost < best) {
                        best = cost;
                        cluster[i] = c;
                    }
                }
            }
        }
        for (int c = 0; c < k; ++c)
            for (int ctx = 0; ctx < kContexts; ++ctx)
                if (group_of(ctx) == group) sets[c][ctx] = tables[c][ctx];
    }
    return sets;
}

// One coded item in decoding order: a symbol of table ctx, or `bits` raw
// binary digits (bits > 0), through rANS state `lane`.
struct StaticEvent {
    uint16_t ctx;
    uint16_t value;
    uint8_t bits;
    uint8_t lane;
};

inline void rans_encode(const std::vector<StaticEvent>& events, const StaticTable* tables, const int lane_count,
                        std::vector<uint8_t>& out) {
    // Coded backwards, so that the decoder reads the words forwards; the
    // two states share one word stream.
    std::vector<uint32_t> words;
    uint64_t lanes[2] = {kRansLow, kRansLow};
    for (std::size_t k = events.size(); k-- > 0;) {
        const StaticEvent& e = events[k];
        uint64_t& x = lanes[e.lane];
        if (e.bits == 0) {
            const StaticTable& t = tables[e.ctx];
            const uint64_t f = t.freq[e.value], c = static_cast<uint16_t>(t.cum[e.value]);
            if (x >= ((kRansLow >> kStaticBits) << 32) * f) {
                words.push_back(static_cast<uint32_t>(x));
                x >>= 32;
            }
            x = ((x / f) << kStaticBits) + x % f + c;
        } else {
            if (x >= (kRansLow >> e.bits) << 32) {
                words.push_back(static_cast<uint32_t>(x));
                x >>= 32;
            }
            x = (x << e.bits) | e.value;
        }
    }
    for (int lane = lane_count - 1; lane >= 0; --lane) {
        words.push_back(static_cast<uint32_t>(lanes[lane]));
        words.push_back(static_cast<uint32_t>(lanes[lane] >> 32));
    }
    const std::size_t at = out.size();
    out.resize(at + 4 * words.size());
    for (std::size_t k = 0; k < words.size(); ++k) put32(&out[at + 4 * k], words[words.size() - 1 - k]);
}

// Two rANS states over one word stream: lane 0 takes the walk over the row
// above, lane 1 (when the coding uses two) the labels, so that a run's label
// and the next boundary are decoded as independent chains.
class RansDecoder {
  public:
    RansDecoder(const uint8_t* begin, const uint8_t* end, const int lane_count) : at_(begin), end_(end) {
        if (end - begin < 8 * lane_count) throw Failure("stretch length");
        x_[1] = kRansLow;
        for (int lane = 0; lane < lane_count; ++lane) {
            x_[lane] = (uint64_t{get32(at_)} << 32) | get32(at_ + 4);
            at_ += 8;
        }
    }
    // The symbol whose cumulative range holds `slot`: one 16-way compare.
    __attribute__((always_inline)) static uint32_t found_symbol(const StaticTable& t,
                                                                const uint32_t slot) {
        const __m128i s = _mm_set1_epi16(static_cast<short>(slot));
        const __m128i lo = _mm_load_si128(reinterpret_cast<const __m128i*>(t.cum));
        const __m128i hi = _mm_load_si128(reinterpret_cast<const __m128i*>(t.cum + 8));
        const uint32_t above =
            static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(_mm_cmpgt_epi16(lo, s), _mm_cmpgt_epi16(hi, s))));
        return static_cast<uint32_t>(__builtin_ctz(above | 0x10000u)) - 1;
    }
    template <int lane>
    __attribute__((always_inline)) uint32_t symbol(const StaticTable& t) {
        uint64_t& x_ = this->x_[lane];
        const uint32_t slot = static_cast<uint32_t>(x_) & (kStaticTotal - 1);
        const uint32_t sym = found_symbol(t, slot);
        x_ = uint64_t{t.freq[sym]} * (x_ >> kStaticBits) + slot - static_cast<uint32_t>(t.cum[sym]);
        refill(x_);
        return sym;
    }
    // As symbol(), but the state's update and the value returned take the
    // table's most probable symbol when the search finds it: then nothing
    // that follows waits for the search, only the branch checks it (a
    // wrong guess costs a misprediction).
    template <int lane>
    __attribute__((always_inline)) uint32_t symbol_guess(const StaticTable& t) {
        uint64_t& x_ = this->x_[lane];
        const uint32_t slot = static_cast<uint32_t>(x_) & (kStaticTotal - 1);
        const uint32_t mps = t.mps;
        const uint32_t sym = found_symbol(t, slot);
        if (sym == mps) {
            x_ = uint64_t{t.mps_freq} * (x_ >> kStaticBits) + slot - t.mps_cum;
            refill(x_);
            return mps;
        }
        x_ = uint64_t{t.freq[sym]} * (x_ >> kStaticBits) + slot - static_cast<uint32_t>(t.cum[sym]);
        refill(x_);
        return sym;
    }
    template <int lane>
    __attribute__((always_inline)) uint32_t raw(const uint32_t bits) {
        uint64_t& x_ = this->x_[lane];
        const uint32_t v = static_cast<uint32_t>(x_) & ((1u << bits) - 1);
        x_ >>= bits;
        refill(x_);
        return v;
    }
    // The stretch was read exactly: every word taken, the state back at its start.
    bool finished(const std::size_t slack) const {
        return static_cast<std::size_t>(end_ - at_) <= slack && x_[0] == kRansLow && x_[1] == kRansLow;
    }

  private:
    __attribute__((always_inline)) void refill(uint64_t& x) {
        // Reads at end_ stay inside the stream (the index and checksum follow).
        const bool need = x < kRansLow;
        const uint64_t w = get32(at_);
        x = need ? (x << 32) | w : x;
        at_ += (need && at_ < end_) ? 4 : 0;
    }
    const uint8_t* at_;
    const uint8_t* end_;
    uint64_t x_[2];
};

inline int digits(const uint64_t v) { return v == 0 ? 0 : 64 - __builtin_clzll(v); }

// LANES 1: one rANS state; 2: the labels (their choice and new-label
// numbers) through a second state.
template <typename T, int LANES>
class StaticMaskEncoder {
  public:
    // The stream, coded with `tables`.
    std::vector<uint8_t> encode(const T* px, const uint32_t height, const uint32_t width,
                                const StaticTableSets& sets) {
        std::vector<uint8_t> out(24, 0);
        out[20] = sizeof(T);
        out[4] = static_cast<uint8_t>(9 + LANES);
        put32(&out[12], height);
        put32(&out[16], width);
        std::vector<uint64_t> ends;
        const int bits = choice_bits(sets.size());
        walk(px, height, width, out, [&](std::vector<StaticEvent>& events) {
            std::vector<StaticTable> tables = sets[0];
            if (bits > 0) {
                std::vector<StaticEvent> picks;
                for (int group = 0; group < kGroups; ++group) {
                    const int pick = cheapest(events, sets, group);
                    for (int ctx = 0; ctx < kContexts; ++ctx)
                        if (group_of(ctx) == group) tables[ctx] = sets[pick][ctx];
                    picks.push_back({0, static_cast<uint16_t>(pick), static_cast<uint8_t>(bits), 0});
                }
                events.insert(events.begin(), picks.begin(), picks.end());
            }
            rans_encode(events, tables.data(), LANES, out);
            ends.push_back(out.size() - 24);
        });
        if (!ends.empty()) ends.pop_back();
        return finish(out, ends);
    }
    // Each stretch's coded items in decoding order (for the replay of
    // static_profile.cpp).
    std::vector<std::vector<StaticEvent>> stretch_events(const T* px, const uint32_t height, const uint32_t width) {
        std::vector<uint8_t> header(24, 0);
        std::vector<std::vector<StaticEvent>> all;
        walk(px, height, width, header, [&](std::vector<StaticEvent>& events) { all.push_back(events); });
        return all;
    }
    // Adds the mask's symbol counts, each weighted 1 / (the mask's symbols).
    void count(const T* px, const uint32_t height, const uint32_t width, StaticCounts& counts) {
        std::vector<uint8_t> header(24, 0);
        StaticCounts own(std::size_t(kContexts) * 16, 0.0);
        double total = 0;
        walk(px, height, width, header, [&](std::vector<StaticEvent>& events) {
            for (const StaticEvent& e : events)
                if (e.bits == 0) {
                    own[std::size_t(e.ctx) * 16 + e.value] += 1;
                    total += 1;
                }
        });
        if (total > 0)
            for (std::size_t k = 0; k < own.size(); ++k) counts[k] += own[k] / total;
    }

  private:
    // The set in which the stretch's symbols of `group` cost the fewest bits.
    int cheapest(const std::vector<StaticEvent>& events, const StaticTableSets& sets, const int group) {
        histogram_.assign(std::size_t(kContexts) * 16, 0);
        touched_.clear();
        for (const StaticEvent& e : events) {
            if (e.bits != 0 || group_of(e.ctx) != group) continue;
            const uint32_t cell = uint32_t(e.ctx) * 16 + e.value;
            if (histogram_[cell]++ == 0) touched_.push_back(cell);
        }
        int best = 0;
        double best_bits = 0;
        for (std::size_t k = 0; k < sets.size(); ++k) {
            double bits = 0;
            for (const uint32_t cell : touched_) bits += histogram_[cell] * double(sets[k][cell / 16].bits[cell % 16]);
            if (k == 0 || bits < best_bits) {
                best_bits = bits;
                best = int(k);
            }
        }
        return best;
    }

    template <typename Stretch>
    void walk(const T* px, const uint32_t height, const uint32_t width, std::vector<uint8_t>& out,
              Stretch&& stretch_done) {
        if (height == 0 || width == 0) return;
        width_ = width;
        runs_.collect(px, height, width);
        const uint32_t k = choose_k(std::size_t{height} * width * sizeof(T), height, runs_.total_runs);
        out[22] = static_cast<uint8_t>(k);
        out[23] = static_cast<uint8_t>(k >> 8);
        put32(&out[8], static_cast<uint32_t>(runs_.table.size()));
        cur_row_->reserve(width);
        above_row_->reserve(width);
        for (uint32_t first = 0; first < height; first += k ? k : height) {
            const uint32_t stop = k ? std::min(height, first + k) : height;
            events_.clear();
            last_ = 0;
            if (first == 0) code_table();
            bool previous_equal = false;
            for (uint32_t y = first; y < stop; ++y) {
                if (y == first) {
                    load(y, width);
                    plain_row();
                    continue;
                }
                const bool equal = runs_.equal[y];
                sym(CTX_EQUAL + (previous_equal ? 1 : 0), equal);
                previous_equal = equal;
                if (equal) continue;
                std::swap(cur_row_, above_row_);
                load(y, width);
                later_row();
            }
            stretch_done(events_);
        }
    }

    static std::vector<uint8_t> finish(std::vector<uint8_t>& out, const std::vector<uint64_t>& ends) {
        while ((out.size() - 24) % 8) out.push_back(0);
        for (const uint64_t end : ends) {
            const uint64_t bits = 8 * end;
            const std::size_t at = out.size();
            out.resize(at + 8);
            std::memcpy(&out[at], &bits, 8);
        }
        const uint32_t crc = proto_crc32c(out.data(), out.size());
        const std::size_t at = out.size();
        out.resize(at + 4);
        put32(&out[at], crc);
        return std::move(out);
    }

    void sym(const int ctx, const uint32_t value) {
        events_.push_back({static_cast<uint16_t>(ctx), static_cast<uint16_t>(value), 0, lane_});
    }
    void raw(const uint64_t value, int bits) {
        while (bits > 0) {
            const int piece = std::min(bits, 16);
            bits -= piece;
            events_.push_back({0, static_cast<uint16_t>((value >> bits) & ((1u << piece) - 1)),
                               static_cast<uint8_t>(piece), lane_});
        }
    }
    // offset 1 for PLAIN (symbol 0 is the row's end), 0 for numbers.
    void number(const int ctx, const uint64_t v, const int offset) {
        const int n = digits(v);
        const int escape_from = 15 - offset;
        if (n < escape_from) {
            sym(ctx, static_cast<uint32_t>(n + offset));
        } else {
            sym(ctx, 15);
            raw(static_cast<uint64_t>(n - escape_from), 6);
        }
        if (n >= 2) raw(v, n - 1);
    }

    void load(const uint32_t y, const uint32_t width) {
        runs_.load(*cur_row_, y, width);
        cur_row_->c[cur_row_->m + 1] = 8;
    }

    void code_table() {
        number(CTX_TABLE_FIRST, uint64_t{runs_.table[0]}, 0);
        for (std::size_t i = 1; i < runs_.table.size(); ++i)
            number(CTX_TABLE_GAP, uint64_t{runs_.table[i]} - uint64_t{runs_.table[i - 1]} - 1, 0);
    }

    void label(const bool later, const uint32_t j, const uint32_t start, const uint32_t end,
               const uint32_t start_cls, const bool end_exact) {
        uint32_t a0 = 0, a1 = 0, x = 16;
        if (later) {
            a0 = above_at(*above_row_, cursor_, start);
            a1 = above_at(*above_row_, cursor_, end - 1);
            x = label_context(a0, a1, start_cls, end_exact);
        }
        LabelCandidates lc;
        gather(lc, later, a0, a1, j, cur_row_->l.data(), false);
        const uint32_t v = cur_row_->l[j];
        lane_ = LANES - 1;
        uint32_t choice = 3;
        for (uint32_t k = 0; k < 3; ++k)
            if (((lc.count >> k) & 1) && lc.cand[k] == v) {
                choice = k;
                break;
            }
        if (lc.count) sym(CTX_LABEL + lc.count * 17 + int(x), choice);
        if (choice == 3) {
            number(CTX_NEW_LABEL, zigzag(int64_t{v} - int64_t{last_}), 0);
            last_ = v;
        }
        lane_ = 0;
    }

    void plain_row() {
        uint32_t pos = 0;
        const uint32_t m = cur_row_->m;
        for (uint32_t j = 1; j <= m; ++j) {
            number(CTX_PLAIN, cur_row_->b[j] - pos - 1, 1);
            pos = cur_row_->b[j];
            cur_row_->c[j] = 7;
            label(false, j - 1, 0, 0, 0, false);
        }
        sym(CTX_PLAIN, 0);
        label(false, m, 0, 0, 0, false);
    }

    void later_row() {
        const Row& a = *above_row_;
        const uint32_t r = a.m;
        uint32_t i = 1, q = 0, pos = 0;
        uint32_t start_cls = kNoBoundary;
        cursor_ = 0;
        const uint32_t m = cur_row_->m;
        for (uint32_t j = 1; j <= m + 1; ++j) {
            const bool at_end = j == m + 1;
            const uint32_t b = at_end ? width_ + 8 : cur_row_->b[j];
            uint32_t cls = 7;
            while (i <= r && !at_end && a.b[i] + 3 < b) {
                sym(CTX_STEP + int(q) * 9 + a.c[i], 0);
                ++i;
                q = 3;
            }
            if (!at_end && i <= r && a.b[i] <= b + 3) {
                const int d = int(b) - int(a.b[i]);
                sym(CTX_STEP + int(q) * 9 + a.c[i], uint32_t(d + 4));
                cls = uint32_t(d + 3);
                ++i;
                q = d == 0 ? 1 : 2;
            } else {
                const uint32_t c = i <= r ? a.c[i] : 8;
                sym(CTX_STEP + int(q) * 9 + int(c), at_end ? 9 : 8);
                if (!at_end) {
                    number(CTX_DISTANCE, b - pos - 1, 0);
                    q = 4;
                }
            }
            const uint32_t end = at_end ? width_ : b;
            label(true, j - 1, cur_row_->b[j - 1], end, start_cls, !at_end && cls == 3);
            if (at_end) break;
            cur_row_->c[j] = static_cast<uint8_t>(cls);
            pos = b;
            start_cls = cls;
        }
    }

    uint32_t width_ = 0;
    MaskRuns<T> runs_;
    Row rows_[2];
    Row* cur_row_ = &rows_[0];
    Row* above_row_ = &rows_[1];
    uint32_t cursor_ = 0;
    uint32_t last_ = 0;
    std::vector<StaticEvent> events_;
    uint8_t lane_ = 0;
    std::vector<uint32_t> histogram_, touched_;
};

// GUESS: the labels' choices through symbol_guess (the walk's steps guessed
// so were slower: their most probable symbol is right too rarely).
template <typename T, int LANES, bool GUESS = false>
class StaticMaskDecoder {
    static constexpr int kLabelLane = LANES - 1;
    template <int lane>
    __attribute__((always_inline)) static uint32_t guessed(RansDecoder& d, const StaticTable& t) {
        return GUESS ? d.template symbol_guess<lane>(t) : d.template symbol<lane>(t);
    }

  public:
    explicit StaticMaskDecoder(const StaticTableSets& sets) : sets_(sets), bits_(choice_bits(sets.size())) {}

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
        const std::size_t index_at = size - 4 - 8 * std::size_t{stretches - 1};
        cur_row_->reserve(width);
        above_row_->reserve(width);
        for (uint32_t j = 0; j < stretches; ++j) {
            const std::size_t begin = j ? 24 + entry(s, index_at, j - 1) : 24;
            const std::size_t end = j + 1 < stretches ? 24 + entry(s, index_at, j) : index_at;
            if (begin + 8 > end || end > index_at || (end - begin) % 4) throw Failure("stretch bounds");
            decode_stretch(s + begin, s + end, j, k, height, out, j + 1 == stretches ? 4 : 0);
        }
    }

  private:
    static std::size_t entry(const uint8_t* s, const std::size_t index_at, const uint32_t j) {
        uint64_t bits;
        std::memcpy(&bits, s + index_at + 8 * std::size_t{j}, 8);
        if (bits % 8 || bits / 8 > index_at) throw Failure("index entry");
        return static_cast<std::size_t>(bits / 8);
    }

    void decode_stretch(const uint8_t* begin, const uint8_t* end, const uint32_t j, const uint32_t k,
                        const uint32_t height, T* out, const std::size_t slack) {
        // The last stretch is followed by zero fill to a multiple of 8, so
        // its words may end 4 bytes before the index.
        RansDecoder d(begin, end, LANES);
        ts_ = tl_ = t_ = sets_[0].data();
        if (bits_ > 0) {
            const StaticTable** groups[kGroups] = {&ts_, &tl_, &t_};
            for (int group = 0; group < kGroups; ++group) {
                const uint32_t pick = d.template raw<0>(uint32_t(bits_));
                if (pick >= sets_.size()) throw Failure("table pick");
                *groups[group] = sets_[pick].data();
            }
        }
        last_ = 0;
        if (j == 0) read_table(d);
        const uint32_t first = j * (k ? k : height);
        const uint32_t stop = k ? std::min(height, first + k) : height;
        bool previous_equal = false;
        for (uint32_t y = first; y < stop; ++y) {
            T* row = out + std::size_t{y} * width_;
            if (y == first) {
                plain_row(d, row);
                continue;
            }
            const bool equal = d.template symbol<0>(t_[CTX_EQUAL + (previous_equal ? 1 : 0)]);
            previous_equal = equal;
            if (equal) {
                std::memcpy(row, row - width_, std::size_t{width_} * sizeof(T));
                continue;
            }
            std::swap(cur_row_, above_row_);
            later_row(d, row);
        }
        if (!d.finished(slack)) throw Failure("stretch length");
    }

    template <int lane>
    __attribute__((always_inline)) uint64_t number(RansDecoder& d, const int ctx, const uint32_t first_symbol,
                                                   const int offset) {
        int n = int(first_symbol) - offset;
        if (first_symbol == 15) n = 15 - offset + int(d.template raw<lane>(6));
        if (n < 2) return static_cast<uint64_t>(n);
        if (n > 64) throw Failure("number");
        uint64_t v = 1;
        for (int rest = n - 1; rest > 0;) {
            const int piece = std::min(rest, 16);
            v = (v << piece) | d.template raw<lane>(uint32_t(piece));
            rest -= piece;
        }
        (void)ctx;
        return v;
    }

    void read_table(RansDecoder& d) {
        table_.resize(u_);
        const uint64_t top = sizeof(T) == 4 ? 0xFFFFFFFFull : (uint64_t{1} << (8 * sizeof(T))) - 1;
        uint64_t v = number<0>(d, CTX_TABLE_FIRST, d.template symbol<0>(t_[CTX_TABLE_FIRST]), 0);
        for (uint32_t i = 0; i < u_; ++i) {
            if (i > 0) {
                const uint64_t gap = number<0>(d, CTX_TABLE_GAP, d.template symbol<0>(t_[CTX_TABLE_GAP]), 0);
                if (gap >= top - v) throw Failure("table entry");
                v += gap + 1;
            }
            if (v > top) throw Failure("table entry");
            table_[i] = static_cast<T>(v);
        }
    }

    __attribute__((always_inline)) uint32_t label(RansDecoder& d, const bool later, const uint32_t j,
                                                  const uint32_t start, const uint32_t end,
                                                  const uint32_t start_cls, const bool end_exact) {
        uint32_t a0 = 0, a1 = 0, x = 16;
        const uint32_t* l = cur_row_->l.data();
        if (later) {
            a0 = above_px_[start];
            a1 = above_px_[end - 1];
            x = label_context(a0, a1, start_cls, end_exact);
        }
        LabelCandidates lc;
        gather(lc, later, a0, a1, j, l, false);
        if (lc.count) {
            const uint32_t choice = guessed<kLabelLane>(d, tl_[CTX_LABEL + lc.count * 17 + int(x)]);
            if (choice < 3) {
                if (!((lc.count >> choice) & 1)) throw Failure("label");
                return lc.cand[choice];
            }
        }
        const int64_t v =
            int64_t{last_} + unzigzag(number<kLabelLane>(d, CTX_NEW_LABEL, d.template symbol<kLabelLane>(t_[CTX_NEW_LABEL]), 0));
        if (v < 0 || v >= int64_t{u_}) throw Failure("label");
        const uint32_t value = table_[static_cast<std::size_t>(v)];
        if (j >= 1 && value == l[j - 1]) throw Failure("label");
        last_ = static_cast<uint32_t>(v);
        return value;
    }

    void plain_row(RansDecoder& d, T* row) {
        uint32_t pos = 0, j = 1;
        for (;;) {
            const uint32_t first = d.template symbol<0>(t_[CTX_PLAIN]);
            const bool at_end = first == 0;
            uint32_t end = width_;
            if (!at_end) {
                const uint64_t b = uint64_t{pos} + 1 + number<0>(d, CTX_PLAIN, first, 1);
                if (b >= width_) throw Failure("boundary");
                end = static_cast<uint32_t>(b);
            }
            const uint32_t v = label(d, false, j - 1, 0, 0, 0, false);
            cur_row_->l[j - 1] = v;
            fill_run(row + pos, end - pos, static_cast<T>(v), limit_);
            if (at_end) break;
            cur_row_->b[j] = end;
            cur_row_->c[j] = 7;
            pos = end;
            ++j;
        }
        cur_row_->m = j - 1;
        cur_row_->b[j] = width_;
        cur_row_->c[j] = 8;
    }

    void later_row(RansDecoder& d, T* row) {
        above_px_ = row - width_;
        const Row& a = *above_row_;
        const uint32_t r = a.m;
        const uint32_t* ab = a.b.data();
        const uint8_t* ac = a.c.data();
        uint32_t* cb = cur_row_->b.data();
        uint8_t* cc = cur_row_->c.data();
        uint32_t* cl = cur_row_->l.data();
        uint32_t i = 1, q = 0, pos = 0, j = 1;
        uint32_t start_cls = kNoBoundary;
        for (;;) {
            uint32_t step;
            for (;;) {
                step = d.template symbol<0>(ts_[CTX_STEP + q * 9 + ac[i]]);
                if (step != 0) break;
                if (__builtin_expect(i > r, 0)) throw Failure("boundary");
                ++i;
                q = 3;
            }
            bool at_end = false;
            uint32_t b = 0, cls = 7;
            if (step <= 7) {
                if (__builtin_expect(i > r, 0)) throw Failure("boundary");
                const int dd = int(step) - 4;
                const int64_t bb = int64_t{ab[i]} + dd;
                if (bb <= int64_t{pos} || bb >= int64_t{width_}) throw Failure("boundary");
                b = static_cast<uint32_t>(bb);
                cls = step - 1;
                ++i;
                q = dd == 0 ? 1 : 2;
            } else if (step == 8) {
                const uint64_t bb =
                    uint64_t{pos} + 1 + number<0>(d, CTX_DISTANCE, d.template symbol<0>(t_[CTX_DISTANCE]), 0);
                if (bb >= width_) throw Failure("boundary");
                b = static_cast<uint32_t>(bb);
                q = 4;
            } else {
                at_end = true;
            }
            const uint32_t end = at_end ? width_ : b;
            const uint32_t v = label(d, true, j - 1, pos, end, start_cls, !at_end && cls == 3);
            cl[j - 1] = v;
            fill_run(row + pos, end - pos, static_cast<T>(v), limit_);
            if (at_end) break;
            cb[j] = b;
            cc[j] = static_cast<uint8_t>(cls);
            pos = b;
            start_cls = cls;
            ++j;
        }
        cur_row_->m = j - 1;
        cb[j] = width_;
        cc[j] = 8;
    }

    const StaticTableSets& sets_;
    const int bits_;
    const StaticTable* ts_ = nullptr;
    const StaticTable* tl_ = nullptr;
    const StaticTable* t_ = nullptr;
    uint32_t width_ = 0, u_ = 0;
    std::vector<T> table_;
    Row rows_[2];
    Row* cur_row_ = &rows_[0];
    Row* above_row_ = &rows_[1];
    uint32_t last_ = 0;
    const T* limit_ = nullptr;
    const T* above_px_ = nullptr;
};

}  // namespace proto
