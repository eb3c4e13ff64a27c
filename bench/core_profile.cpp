// Runs the C++ encoder or decoder many times on one raw mask, for profilers
// (perf, callgrind) that need the codec's symbols.
// Build: g++ -O2 -g -std=c++17 -Icore bench/core_profile.cpp core/*/*.cpp -o core_profile
// Usage: core_profile encode|decode MASK.raw HEIGHT WIDTH REPEATS
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "rundle.h"

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s encode|decode MASK.raw HEIGHT WIDTH REPEATS\n", argv[0]);
        return 2;
    }
    const bool encode = std::strcmp(argv[1], "encode") == 0;
    std::ifstream file(argv[2], std::ios::binary);
    const std::vector<uint8_t> raster((std::istreambuf_iterator<char>(file)),
                                      std::istreambuf_iterator<char>());
    const std::vector<int32_t> shape{std::atoi(argv[3]), std::atoi(argv[4])};
    const int repeats = std::atoi(argv[5]);
    const std::vector<uint8_t> stream = rundle::encode_mask(raster.data(), shape);
    const rundle::Header header = rundle::accept_stream(stream.data(), stream.size());
    std::vector<uint8_t> out(raster.size());
    const auto start = std::chrono::steady_clock::now();
    std::size_t sink = 0;
    for (int i = 0; i < repeats; ++i) {
        if (encode) {
            sink += rundle::encode_mask(raster.data(), shape).size();
        } else {
            rundle::decode_mask(stream.data() + rundle::HEADER_SIZE,
                                stream.size() - rundle::HEADER_SIZE, header, out.data());
            sink += out[i % out.size()];
        }
    }
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    std::printf("%s: %.3f ms per call (%zu)\n", argv[1], took.count() / repeats, sink);
    return 0;
}
