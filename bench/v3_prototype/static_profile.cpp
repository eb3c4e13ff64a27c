// Where proto-static's decoding time goes: for each mask of a set, the whole
// decode beside a replay that takes the same symbols and raw digits from the
// same rANS words with every context known in advance (no row model, no
// pixels written), timed in interleaved rounds in a shuffled order. The
// replay is the coder's own share; the rest is the row model and the fill.
// Tables: learnt from all masks of the set (the split does not depend on
// them). Beside them the replay through a 12-bit coder that finds symbols
// by one table lookup, with one state and with two alternating states.
// Output per mask: ns per horizontal run of the decode, the replay, the
// replay with the items alternating between two states, the same without
// the labels' items (as if each label were merged into its step), the lookup replay with one and two states, then symbols and raw pieces per run.
//
// Build (from the project root):
//   g++ -O2 -std=c++17 -Icore bench/v3_prototype/static_profile.cpp core/*/*.cpp -o /tmp/static_profile
// Usage: static_profile LIST DIR ROUNDS SET
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "common/crc32c.h"
#include "proto_static.h"

uint32_t proto_crc32c(const uint8_t* data, std::size_t size) { return rundle::crc32c(data, size); }

namespace {

using Clock = std::chrono::steady_clock;

struct Mask {
    std::string name;
    unsigned bytes;
    uint32_t height, width;
    double runs;
    std::vector<uint8_t> raster, stream;
    std::vector<std::vector<proto::StaticEvent>> events, walk_events;
    std::vector<std::vector<uint8_t>> words;
    std::vector<std::vector<uint8_t>> words1, words2, walk_words2, lookup_words1, lookup_words2;
    std::vector<double> decode, replay, replay2, walk2, lookup1, lookup2;
};

template <typename T>
void prepare(Mask& m, const proto::StaticTableSets& sets) {
    const T* px = reinterpret_cast<const T*>(m.raster.data());
    m.stream = proto::StaticMaskEncoder<T, 1>().encode(px, m.height, m.width, sets);
    m.events = proto::StaticMaskEncoder<T, 1>().stretch_events(px, m.height, m.width);
    // The two-state encoder marks the labels' items with lane 1: without
    // them, what the coder would take if a label cost nothing beside its step.
    for (const auto& e : proto::StaticMaskEncoder<T, 2>().stretch_events(px, m.height, m.width)) {
        m.walk_events.emplace_back();
        for (const proto::StaticEvent& x : e)
            if (x.lane == 0) m.walk_events.back().push_back(x);
    }
    for (const auto& e : m.events) {
        m.words.emplace_back();
        proto::rans_encode(e, sets[0].data(), 1, m.words.back());
        m.words.back().resize(m.words.back().size() + 4, 0);
    }
}

template <typename T>
void decode(const Mask& m, const proto::StaticTableSets& sets, std::vector<uint8_t>& out) {
    proto::StaticMaskDecoder<T, 1>(sets).decode(m.stream.data(), m.stream.size(), reinterpret_cast<T*>(out.data()));
}

// The replay with the items alternating between two states.
uint32_t replay2(const Mask& m, const proto::StaticTable* t, const bool walk_only) {
    uint32_t sum = 0;
    for (std::size_t s = 0; s < m.events.size(); ++s) {
        const std::vector<uint8_t>& w = walk_only ? m.walk_words2[s] : m.words2[s];
        const std::vector<proto::StaticEvent>& ev = walk_only ? m.walk_events[s] : m.events[s];
        proto::RansDecoder d(w.data(), w.data() + w.size() - 4, 2);
        std::size_t k = 0;
        for (; k + 1 < ev.size(); k += 2) {
            sum += ev[k].bits ? d.raw<0>(ev[k].bits) : d.symbol<0>(t[ev[k].ctx]);
            sum += ev[k + 1].bits ? d.raw<1>(ev[k + 1].bits) : d.symbol<1>(t[ev[k + 1].ctx]);
        }
        if (k < ev.size()) sum += ev[k].bits ? d.raw<0>(ev[k].bits) : d.symbol<0>(t[ev[k].ctx]);
        if (!d.finished(0)) std::abort();
    }
    return sum;
}

uint32_t replay(const Mask& m, const proto::StaticTable* t) {
    uint32_t sum = 0;
    for (std::size_t s = 0; s < m.events.size(); ++s) {
        const std::vector<uint8_t>& w = m.words[s];
        proto::RansDecoder d(w.data(), w.data() + w.size() - 4, 1);
        for (const proto::StaticEvent& e : m.events[s])
            sum += e.bits ? d.raw<0>(e.bits) : d.symbol<0>(t[e.ctx]);
        if (!d.finished(0)) std::abort();
    }
    return sum;
}

// The same items through a 12-bit rANS coder that finds each symbol by one
// lookup (a 4096-entry table per context holding symbol, frequency and
// offset), with one state or two alternating states.
struct LookupCoder {
    std::vector<uint32_t> lut;  // kContexts * 4096
    std::vector<uint16_t> freq, cum;

    explicit LookupCoder(const proto::StaticTableSets& sets)
        : lut(std::size_t(proto::kContexts) << 12), freq(proto::kContexts * 16), cum(proto::kContexts * 16) {
        for (int ctx = 0; ctx < proto::kContexts; ++ctx) {
            const proto::StaticTable& t = sets[0][ctx];
            const int n = proto::alphabet_size(ctx);
            uint32_t f[16], sum = 0;
            int largest = 0;
            for (int k = 0; k < n; ++k) {
                f[k] = std::max<uint32_t>(1, t.freq[k] >> 2);
                sum += f[k];
                if (f[k] > f[largest]) largest = k;
            }
            f[largest] = f[largest] + 4096 - sum;
            uint32_t at = 0;
            for (int k = 0; k < n; ++k) {
                freq[ctx * 16 + k] = uint16_t(f[k]);
                cum[ctx * 16 + k] = uint16_t(at);
                for (uint32_t s = at; s < at + f[k]; ++s)
                    lut[(std::size_t(ctx) << 12) + s] = (s - at) | (f[k] << 12) | (uint32_t(k) << 28);
                at += f[k];
            }
        }
    }
    std::vector<uint8_t> encode(const std::vector<proto::StaticEvent>& events, const int lanes) const {
        std::vector<uint32_t> words;
        uint64_t xs[2] = {proto::kRansLow, proto::kRansLow};
        for (std::size_t k = events.size(); k-- > 0;) {
            const proto::StaticEvent& e = events[k];
            uint64_t& x = xs[lanes == 2 ? k & 1 : 0];
            const uint64_t f = e.bits ? 1 : freq[e.ctx * 16 + e.value];
            const uint64_t c = e.bits ? e.value : cum[e.ctx * 16 + e.value];
            const int bits = e.bits ? e.bits : 12;
            if (x >= ((proto::kRansLow >> bits) << 32) * f) {
                words.push_back(uint32_t(x));
                x >>= 32;
            }
            x = ((x / f) << bits) + x % f + c;
        }
        for (int lane = lanes - 1; lane >= 0; --lane) {
            words.push_back(uint32_t(xs[lane]));
            words.push_back(uint32_t(xs[lane] >> 32));
        }
        std::vector<uint8_t> out(4 * words.size() + 4, 0);
        for (std::size_t k = 0; k < words.size(); ++k) proto::put32(&out[4 * k], words[words.size() - 1 - k]);
        return out;
    }
};

template <int LANES>
uint32_t replay_lookup(const LookupCoder& coder, const std::vector<proto::StaticEvent>& events,
                       const std::vector<uint8_t>& w) {
    const uint8_t* at = w.data();
    const uint8_t* end = w.data() + w.size() - 4;
    uint64_t xs[2] = {proto::kRansLow, proto::kRansLow};
    for (int lane = 0; lane < LANES; ++lane, at += 8) xs[lane] = (uint64_t{proto::get32(at)} << 32) | proto::get32(at + 4);
    uint32_t sum = 0;
    const uint32_t* lut = coder.lut.data();
    for (std::size_t k = 0; k < events.size(); ++k) {
        const proto::StaticEvent& e = events[k];
        uint64_t& x = xs[LANES == 2 ? k & 1 : 0];
        if (e.bits) {
            sum += uint32_t(x) & ((1u << e.bits) - 1);
            x >>= e.bits;
        } else {
            const uint32_t slot = uint32_t(x) & 4095;
            const uint32_t entry = lut[(std::size_t(e.ctx) << 12) + slot];
            x = uint64_t((entry >> 12) & 0x1FFF) * (x >> 12) + (entry & 4095);
            sum += entry >> 28;
        }
        const bool need = x < proto::kRansLow;
        const uint64_t word = proto::get32(at);
        x = need ? (x << 32) | word : x;
        at += (need && at < end) ? 4 : 0;
    }
    if (at != end || xs[0] != proto::kRansLow || xs[1] != proto::kRansLow) std::abort();
    return sum;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s LIST DIR ROUNDS SET\n", argv[0]);
        return 2;
    }
    std::ifstream list(argv[1]);
    const std::string dir = argv[2], wanted = argv[4];
    const int rounds = std::atoi(argv[3]);
    std::vector<Mask> masks;
    std::vector<proto::StaticCounts> counts;
    std::string set;
    Mask m;
    while (list >> set >> m.name >> m.bytes >> m.height >> m.width >> m.runs) {
        if (set != wanted || m.bytes > 2) continue;
        std::ifstream file(dir + "/" + m.name + ".raw", std::ios::binary);
        m.raster.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        counts.emplace_back(std::size_t(proto::kContexts) * 16, 0.0);
        if (m.bytes == 1) proto::StaticMaskEncoder<uint8_t, 1>().count(m.raster.data(), m.height, m.width, counts.back());
        else
            proto::StaticMaskEncoder<uint16_t, 1>().count(reinterpret_cast<const uint16_t*>(m.raster.data()),
                                                          m.height, m.width, counts.back());
        masks.push_back(m);
    }
    std::vector<const proto::StaticCounts*> training;
    for (const auto& c : counts) training.push_back(&c);
    const proto::StaticTableSets sets = proto::train_sets(training, 1);
    const LookupCoder coder(sets);
    std::vector<uint8_t> out;
    for (Mask& k : masks) {
        if (k.bytes == 1) prepare<uint8_t>(k, sets);
        else prepare<uint16_t>(k, sets);
        for (const auto& e : k.events) {
            k.lookup_words1.push_back(coder.encode(e, 1));
            k.lookup_words2.push_back(coder.encode(e, 2));
            std::vector<proto::StaticEvent> alternating = e;
            for (std::size_t n = 0; n < alternating.size(); ++n) alternating[n].lane = uint8_t(n & 1);
            k.words2.emplace_back();
            proto::rans_encode(alternating, sets[0].data(), 2, k.words2.back());
            k.words2.back().resize(k.words2.back().size() + 4, 0);
        }
        for (const auto& e : k.walk_events) {
            std::vector<proto::StaticEvent> alternating = e;
            for (std::size_t n = 0; n < alternating.size(); ++n) alternating[n].lane = uint8_t(n & 1);
            k.walk_words2.emplace_back();
            proto::rans_encode(alternating, sets[0].data(), 2, k.walk_words2.back());
            k.walk_words2.back().resize(k.walk_words2.back().size() + 4, 0);
        }
        out.assign(k.raster.size(), 0);
        if (k.bytes == 1) decode<uint8_t>(k, sets, out);
        else decode<uint16_t>(k, sets, out);
        if (out != k.raster) {
            std::printf("%s MISMATCH\n", k.name.c_str());
            return 1;
        }
    }
    std::mt19937 rng(7);
    volatile uint32_t sink = 0;
    for (Mask& k : masks) {
        out.assign(k.raster.size(), 0);
        const int reps = std::max(1, int(4e5 / k.runs));
        for (int r = 0; r < rounds; ++r) {
            int order[6] = {0, 1, 2, 3, 4, 5};
            std::shuffle(order, order + 6, rng);
            for (const int part : order) {
                const auto t0 = Clock::now();
                for (int n = 0; n < reps; ++n) {
                    if (part == 0) {
                        if (k.bytes == 1) decode<uint8_t>(k, sets, out);
                        else decode<uint16_t>(k, sets, out);
                    } else if (part == 1) {
                        sink = sink + replay(k, sets[0].data());
                    } else if (part == 4) {
                        sink = sink + replay2(k, sets[0].data(), false);
                    } else if (part == 5) {
                        sink = sink + replay2(k, sets[0].data(), true);
                    } else {
                        for (std::size_t s = 0; s < k.events.size(); ++s)
                            sink = sink + (part == 2 ? replay_lookup<1>(coder, k.events[s], k.lookup_words1[s])
                                                     : replay_lookup<2>(coder, k.events[s], k.lookup_words2[s]));
                    }
                }
                const double t = std::chrono::duration<double>(Clock::now() - t0).count() / reps;
                (part == 0   ? k.decode
                 : part == 1 ? k.replay
                 : part == 2 ? k.lookup1
                 : part == 3 ? k.lookup2
                 : part == 4 ? k.replay2
                             : k.walk2)
                    .push_back(t);
            }
        }
        std::size_t symbols = 0, raws = 0;
        for (const auto& e : k.events)
            for (const auto& x : e) (x.bits ? raws : symbols)++;
        std::printf("%s %.2f %.2f %.2f %.2f %.2f %.2f %.3f %.3f\n", k.name.c_str(), median(k.decode) * 1e9 / k.runs,
                    median(k.replay) * 1e9 / k.runs, median(k.replay2) * 1e9 / k.runs, median(k.walk2) * 1e9 / k.runs, median(k.lookup1) * 1e9 / k.runs,
                    median(k.lookup2) * 1e9 / k.runs, symbols / k.runs, raws / k.runs);
    }
    return 0;
}
