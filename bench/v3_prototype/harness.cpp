// Per-mask size and speed of the prototype's codings beside today's version 3
// (through core/'s public API) and zstd -1 (libzstd), from raw rasters.
// Every stream is decoded and compared with its raster before it is timed;
// codecs run in interleaved rounds in a shuffled order, each timing a batch
// of calls long enough to read (at least ~2 ms).
//
// Build (from the project root; see README.md beside this file):
//   g++ -O2 -std=c++17 -Icore bench/v3_prototype/harness.cpp core/*/*.cpp -lzstd -o /tmp/v3_prototype
// With -DPROTO_COUNT it also prints, per prototype codec, the decisions and
// direct bits its decoder takes per horizontal run ("COUNT" lines).
// Usage: v3_prototype LIST DIR ROUNDS [CODEC...]
//   LIST holds "SET NAME BYTES HEIGHT WIDTH RUNS" lines for DIR/NAME.raw
//   (dump_masks.py writes them). Output: one line per mask and codec,
//   "SET NAME CODEC BYTES RATIO ENC_NS DEC_NS ENC_SPEED DEC_SPEED", ns per
//   horizontal run (medians over rounds) and speed as zstd -1's time over
//   the codec's in the same round (median over rounds).
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/crc32c.h"
#include "proto_static.h"
#include "proto_stream.h"
#include "rundle.h"

// Measures codecs against each other on a list of raw masks, with this function lending the
// prototype headers the library's own CRC-32C. If a static codec is wanted, a first pass over the
// list trains the frequency tables; a second pass then handles one mask at a time. For each mask,
// main builds a list of Codec records whose closures hide pixel type, variant and tables behind
// one encode/decode signature. Each record is first run once, which stores its stream, sets its
// batch size and proves the round trip, and only then timed in shuffled rounds. The zstd record
// must stay first, because the speed ratios are taken against index 0.
uint32_t proto_crc32c(const uint8_t* data, std::size_t size) { return rundle::crc32c(data, size); }

namespace {

using Clock = std::chrono::steady_clock;

// One codec bound to one mask. The closures refer to that mask's raster without owning it, so a
// record must not outlive the loop iteration that read the raster. `stream` is kept from the
// checking run and is what the timed decodes read. `enc` and `dec` gain one entry per round, in
// seconds per call, and the two ratio vectors gain theirs once the whole round is done.
struct Codec {
    std::string name;
    std::function<std::vector<uint8_t>()> encode;
    std::function<void(const std::vector<uint8_t>&, uint8_t*)> decode;
    std::vector<uint8_t> stream;
    std::vector<double> enc, dec, enc_ratio, dec_ratio;
};

// Binds a pixel type and prototype variant at compile time. The encode closure copies only the
// pointer into `raster`, so that vector must stay alive and unresized while the record is used. A
// new encoder or decoder object is made on each call, so its set-up is part of the measured time.
template <typename T, int V>
void add_proto(std::vector<Codec>& codecs, const std::string& name, const std::vector<uint8_t>& raster,
               uint32_t height, uint32_t width) {
    Codec c;
    c.name = name;
    const T* px = reinterpret_cast<const T*>(raster.data());
    c.encode = [px, height, width]() { return proto::MaskEncoder<T, V>().encode(px, height, width); };
    c.decode = [](const std::vector<uint8_t>& s, uint8_t* out) {
        proto::MaskDecoder<T, V>().decode(s.data(), s.size(), reinterpret_cast<T*>(out));
    };
    codecs.push_back(std::move(c));
}

// T must have the mask's bytes per pixel, since the raster is reinterpreted as an array of T.
template <typename T>
void add_protos(std::vector<Codec>& codecs, const std::vector<std::string>& wanted,
                const std::vector<uint8_t>& raster, uint32_t height, uint32_t width) {
    // An empty list of names selects every codec.
    auto want = [&](const char* n) {
        return wanted.empty() || std::find(wanted.begin(), wanted.end(), n) != wanted.end();
    };
    if (want("proto-today")) add_proto<T, proto::TODAY>(codecs, "proto-today", raster, height, width);
    if (want("proto-copy")) add_proto<T, proto::COPY>(codecs, "proto-copy", raster, height, width);
    if (want("proto-count")) add_proto<T, proto::COPY_COUNT>(codecs, "proto-count", raster, height, width);
    if (want("proto-masked")) add_proto<T, proto::TODAY_MASKED>(codecs, "proto-masked", raster, height, width);
    if (want("proto-two")) add_proto<T, proto::TWO_CODERS>(codecs, "proto-two", raster, height, width);
}

// Both closures hold a copy of the shared pointer, which matters for decoding: StaticMaskDecoder
// keeps a reference to the table sets, not a copy. GUESS reaches the decoder alone, so a guessing
// codec's streams equal those of its plain twin.
template <typename T, int LANES, bool GUESS = false>
void add_static(std::vector<Codec>& codecs, const std::string& name, const std::vector<uint8_t>& raster,
                uint32_t height, uint32_t width, std::shared_ptr<const proto::StaticTableSets> tables) {
    Codec c;
    c.name = name;
    const T* px = reinterpret_cast<const T*>(raster.data());
    c.encode = [px, height, width, tables]() {
        return proto::StaticMaskEncoder<T, LANES>().encode(px, height, width, *tables);
    };
    c.decode = [tables](const std::vector<uint8_t>& s, uint8_t* out) {
        proto::StaticMaskDecoder<T, LANES, GUESS>(*tables).decode(s.data(), s.size(), reinterpret_cast<T*>(out));
    };
    codecs.push_back(std::move(c));
}

std::vector<uint8_t> read_raster(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Fixed tables for each mask (K sets), trained by two-fold cross-validation
// within its set: the masks of a set alternate between two halves in list
// order, and a mask is coded with the tables learnt from the other half
// (each training mask weighted equally), never from itself.
using TrainedTables = std::map<std::string, std::shared_ptr<const proto::StaticTableSets>>;
// Works in two phases: count the symbols of each mask into its half, then build tables for each k
// from the opposite half. The result is keyed "NAME/K", for example "cell7/8", and main looks it
// up by the same string. Since the set is not in the key, names have to be distinct across the
// whole list.
TrainedTables train_static(const std::string& list_path, const std::string& dir, const std::vector<int>& ks) {
    std::ifstream list(list_path);
    std::string set, name;
    unsigned bytes = 0;
    uint32_t height = 0, width = 0;
    double runs = 0;
    std::map<std::string, int> seen_in_set;
    std::map<std::string, std::pair<std::string, int>> fold_of;
    std::map<std::pair<std::string, int>, std::vector<proto::StaticCounts>> counts;
    while (list >> set >> name >> bytes >> height >> width >> runs) {
        const std::vector<uint8_t> raster = read_raster(dir + "/" + name + ".raw");
        // The first, second and third masks of a set get folds 0, 1, 0. The first and third are
        // then coded with tables learnt from the second, and the second with tables from the other
        // two.
        const int fold = seen_in_set[set]++ % 2;
        fold_of[name] = {set, fold};
        // One cell per context and symbol, with 16 cells reserved even for smaller alphabets;
        // count() indexes them as context * 16 + symbol.
        counts[{set, fold}].emplace_back(std::size_t(proto::kContexts) * 16, 0.0);
        // This reference holds only until the next emplace_back on the same half, so it is used
        // within this iteration alone.
        proto::StaticCounts& c = counts[{set, fold}].back();
        // One lane is enough for counting: count() ignores which lane an event uses, so the same
        // tables serve the one-state and two-state codecs.
        if (bytes == 1) proto::StaticMaskEncoder<uint8_t, 1>().count(raster.data(), height, width, c);
        if (bytes == 2)
            proto::StaticMaskEncoder<uint16_t, 1>().count(reinterpret_cast<const uint16_t*>(raster.data()), height,
                                                       width, c);
        if (bytes == 4)
            proto::StaticMaskEncoder<uint32_t, 1>().count(reinterpret_cast<const uint32_t*>(raster.data()), height,
                                                       width, c);
    }
    TrainedTables out;
    for (const int k : ks) {
        std::map<std::pair<std::string, int>, std::shared_ptr<const proto::StaticTableSets>> built;
        for (const auto& [key, c] : counts) {
            std::vector<const proto::StaticCounts*> training;
            const auto other = counts.find({key.first, 1 - key.second});
            // A set with a single mask has no other half. Training then gets no masks, and
            // build_tables falls back to equal shares, for example 4096 of 16384 for each symbol
            // of a four-symbol alphabet.
            if (other != counts.end())
                for (const proto::StaticCounts& m : other->second) training.push_back(&m);
            built[key] = std::make_shared<const proto::StaticTableSets>(proto::train_sets(training, k));
        }
        // The masks of one half share a single table object, which the shared pointers keep alive
        // after `built` is gone.
        for (const auto& [mask, key] : fold_of) out[mask + "/" + std::to_string(k)] = built[key];
    }
    return out;
}

// Takes its argument by value because sorting reorders it. An even count gives the mean of the two
// middle values, so {4, 1, 3, 2} gives 2.5; no samples, as with zero rounds, give 0.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s LIST DIR ROUNDS [CODEC...]\n", argv[0]);
        return 2;
    }
    std::ifstream list(argv[1]);
    const std::string dir = argv[2];
    const int rounds = std::atoi(argv[3]);
    std::vector<std::string> wanted(argv + 4, argv + argc);
    auto want = [&](const char* n) {
        return wanted.empty() || std::find(wanted.begin(), wanted.end(), n) != wanted.end();
    };
    // The fixed seed makes the shuffled orders repeat from run to run.
    std::mt19937 rng(12345);
    const std::vector<int> static_ks{1, 4, 8, 16};
    // Tries all 16 static names, such as "proto-static2-k8-guess", with k = 1 adding no suffix.
    // They must be spelt as in the mask loop below, or a requested codec would be skipped there.
    bool any_static = false;
    for (const int k : static_ks)
        for (const char* lanes : {"", "2"})
            for (const char* guess : {"", "-guess"})
                any_static = any_static || want(("proto-static" + std::string(lanes) +
                                                 (k > 1 ? "-k" + std::to_string(k) : std::string()) + guess)
                                                    .c_str());
    const TrainedTables static_tables = any_static ? train_static(argv[1], dir, static_ks) : TrainedTables{};
    // One pair of contexts serves all zstd calls, so creating them is not part of zstd's times.
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_DCtx* dctx = ZSTD_createDCtx();
    std::string set, name;
    unsigned bytes = 0;
    uint32_t height = 0, width = 0;
    double runs = 0;
    // Stops at the end of the list or at the first entry whose fields do not parse.
    while (list >> set >> name >> bytes >> height >> width >> runs) {
        std::ifstream file(dir + "/" + name + ".raw", std::ios::binary);
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration.
        const std::vector<uint8_t> raster((std::istreambuf_iterator<char>(file)),
                                          std::istreambuf_iterator<char>());
        std::vector<Codec> codecs;
        {
            // Added whatever names were requested, and before the others, since each speed ratio
            // needs it at index 0.
            Codec z;
            z.name = "zstd-1";
            z.encode = [&raster, cctx]() {
                // Allocates the worst-case size, then shrinks to the size zstd reports; both steps
                // count towards its encoding time.
                std::vector<uint8_t> out(ZSTD_compressBound(raster.size()));
                out.resize(ZSTD_compressCCtx(cctx, out.data(), out.size(), raster.data(), raster.size(), 1));
                return out;
            };
            const std::size_t size = raster.size();
            z.decode = [dctx, size](const std::vector<uint8_t>& s, uint8_t* out) {
                ZSTD_decompressDCtx(dctx, out, size, s.data(), s.size());
            };
            codecs.push_back(std::move(z));
        }
        if (want("v3")) {
            Codec v;
            v.name = "v3";
            rundle::StreamSettings settings;
            settings.version = 3;
            settings.label_type = bytes == 1   ? rundle::LabelType::uint8
                                  : bytes == 2 ? rundle::LabelType::uint16
                                               : rundle::LabelType::uint32;
            settings.key_row_interval = rundle::CHOOSE_KEY_ROWS;
            const std::vector<int32_t> shape{int32_t(height), int32_t(width)};
            // `shape` and `settings` are captured by copy because they are locals of this block,
            // which ends before the closure is called; the raster outlives it and is captured by
            // reference.
            v.encode = [&raster, shape, settings]() {
                const rundle::MaskEncoding encoding(raster.data(), shape, settings);
                std::vector<uint8_t> out(encoding.stream_size());
                encoding.write(out.data());
                return out;
            };
            v.decode = [](const std::vector<uint8_t>& s, uint8_t* out) {
                const rundle::StreamLayout layout = rundle::accept_for_decoding(s.data(), s.size());
                rundle::decode_stream(layout, s.data(), out);
            };
            codecs.push_back(std::move(v));
        }
        if (bytes == 1) add_protos<uint8_t>(codecs, wanted, raster, height, width);
        if (bytes == 2) add_protos<uint16_t>(codecs, wanted, raster, height, width);
        if (bytes == 4) add_protos<uint32_t>(codecs, wanted, raster, height, width);
        // proto-static[2][-kK]: one state (two with "2"), K trained table sets.
        for (const int k : static_ks) {
            // Without training the table map is empty, and the at() below would throw.
            if (!any_static) break;
            const auto& tables = static_tables.at(name + "/" + std::to_string(k));
            const std::string suffix = k > 1 ? "-k" + std::to_string(k) : "";
            const std::string one = "proto-static" + suffix, two = "proto-static2" + suffix;
            if (want(one.c_str())) {
                if (bytes == 1) add_static<uint8_t, 1>(codecs, one, raster, height, width, tables);
                if (bytes == 2) add_static<uint16_t, 1>(codecs, one, raster, height, width, tables);
                if (bytes == 4) add_static<uint32_t, 1>(codecs, one, raster, height, width, tables);
            }
            if (want(two.c_str())) {
                if (bytes == 1) add_static<uint8_t, 2>(codecs, two, raster, height, width, tables);
                if (bytes == 2) add_static<uint16_t, 2>(codecs, two, raster, height, width, tables);
                if (bytes == 4) add_static<uint32_t, 2>(codecs, two, raster, height, width, tables);
            }
            // -guess: the same streams, the decoder guessing each label's most
            // probable choice (StaticMaskDecoder's GUESS).
            const std::string one_guess = one + "-guess", two_guess = two + "-guess";
            if (want(one_guess.c_str())) {
                if (bytes == 1) add_static<uint8_t, 1, true>(codecs, one_guess, raster, height, width, tables);
                if (bytes == 2) add_static<uint16_t, 1, true>(codecs, one_guess, raster, height, width, tables);
                if (bytes == 4) add_static<uint32_t, 1, true>(codecs, one_guess, raster, height, width, tables);
            }
            if (want(two_guess.c_str())) {
                if (bytes == 1) add_static<uint8_t, 2, true>(codecs, two_guess, raster, height, width, tables);
                if (bytes == 2) add_static<uint16_t, 2, true>(codecs, two_guess, raster, height, width, tables);
                if (bytes == 4) add_static<uint32_t, 2, true>(codecs, two_guess, raster, height, width, tables);
            }
        }

        std::vector<uint8_t> out(raster.size());
        // Calls per timed batch, one entry for each codec.
        std::vector<int> reps(codecs.size(), 1);
        for (std::size_t k = 0; k < codecs.size(); ++k) {
            Codec& c = codecs[k];
            try {
                const auto t0 = Clock::now();
                c.stream = c.encode();
                // `out` still holds the previous codec's correct pixels, so without this fill a
                // decoder that wrote nothing would pass the comparison.
                std::fill(out.begin(), out.end(), 0xA5);
                c.decode(c.stream, out.data());
                const double t = std::chrono::duration<double>(Clock::now() - t0).count();
                // The time covers encode, fill and decode together. At 50 µs that gives 40 calls
                // per batch; at 5 ms the quotient truncates to 0 and is raised to 1. The 1e-7
                // floor caps a batch at about 20000 calls.
                reps[k] = std::max(1, int(2e-3 / std::max(t, 1e-7)));
            } catch (const std::exception& e) {
                std::printf("%s %s %s FAILED %s\n", set.c_str(), name.c_str(), c.name.c_str(), e.what());
                return 1;
            }
#ifdef PROTO_COUNT
            if (c.name.rfind("proto", 0) == 0) {
                // Cleared because the checking decode above has already advanced both counters.
                // The static codecs also match the "proto" prefix, but RansDecoder does not touch
                // these counters, so their lines show zeros.
                proto::decoded_decisions = proto::decoded_direct_bits = 0;
                c.decode(c.stream, out.data());
                std::printf("COUNT %s %s %s %.3f %.3f\n", set.c_str(), name.c_str(), c.name.c_str(),
                            double(proto::decoded_decisions) / runs, double(proto::decoded_direct_bits) / runs);
            }
#endif
            if (out != raster) {
                std::printf("%s %s %s MISMATCH\n", set.c_str(), name.c_str(), c.name.c_str());
                return 1;
            }
        }
        // Indices are shuffled instead of the records, which keeps zstd at position 0.
        std::vector<std::size_t> order(codecs.size());
        for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
        for (int round = 0; round < rounds; ++round) {
            std::shuffle(order.begin(), order.end(), rng);
            for (const std::size_t k : order) {
                Codec& c = codecs[k];
                auto t0 = Clock::now();
                for (int n = 0; n < reps[k]; ++n) {
                    const std::vector<uint8_t> s = c.encode();
                    // Compares sizes only; a stream of another length than the checked one ends
                    // the run.
                    if (s.size() != c.stream.size()) return 1;
                }
                c.enc.push_back(std::chrono::duration<double>(Clock::now() - t0).count() / reps[k]);
                t0 = Clock::now();
                for (int n = 0; n < reps[k]; ++n) c.decode(c.stream, out.data());
                c.dec.push_back(std::chrono::duration<double>(Clock::now() - t0).count() / reps[k]);
            }
            // Needs its own loop after the round: in the shuffled order zstd may run last, and its
            // time for this round must exist first. If zstd takes 30 µs and a codec 10 µs, the
            // ratio is 3.
            for (Codec& c : codecs) {
                c.enc_ratio.push_back(codecs[0].enc.back() / c.enc.back());
                c.dec_ratio.push_back(codecs[0].dec.back() / c.dec.back());
            }
        }
        for (const Codec& c : codecs) {
            // Seconds per call become nanoseconds per run: 20 µs on a mask of 500 runs prints as
            // 40. The speed columns are medians of per-round ratios, which can differ from the
            // ratio of the printed medians.
            std::printf("%s %s %s %zu %.3f %.2f %.2f %.3f %.3f\n", set.c_str(), name.c_str(), c.name.c_str(),
                        c.stream.size(), double(raster.size()) / double(c.stream.size()),
                        median(c.enc) * 1e9 / runs, median(c.dec) * 1e9 / runs, median(c.enc_ratio),
                        median(c.dec_ratio));
        }
        // Pushes out each mask's lines as soon as it is done, even when the output goes to a file
        // or pipe.
        std::fflush(stdout);
    }
    ZSTD_freeCCtx(cctx);
    ZSTD_freeDCtx(dctx);
    return 0;
}
