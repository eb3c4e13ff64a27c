// The cost of one adaptive binary decision of the prototype's decoder on this
// machine: 4 million decisions of a source with P(1) = q through 8 contexts
// taken in turn (so a context's update is not on the next decision's path),
// consumed either without a branch (summed) or by a branch on each bit (as a
// model's walk does). Build like the harness:
//   g++ -O2 -std=c++17 -Icore bench/v3_prototype/decision_cost.cpp -o /tmp/decision_cost
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "proto_codec.h"

int main() {
    const int n = 4000000;
    std::printf("%-6s %12s %12s %10s\n", "P(1)", "summed ns", "branch ns", "bytes");
    for (const double q : {0.5, 0.2, 0.05, 0.01}) {
        std::mt19937 rng(1);
        std::bernoulli_distribution source(q);
        std::vector<uint8_t> bits(n);
        for (auto& b : bits) b = source(rng);
        std::vector<uint8_t> stream;
        {
            proto::Encoder e(stream);
            proto::Context c[8];
            int k = 0;
            for (const uint8_t b : bits) e.bit(c[k++ & 7], b);
            e.finish();
        }
        double best[2] = {1e9, 1e9};
        uint64_t check = 0;
        for (int round = 0; round < 5; ++round)
            for (int mode = 0; mode < 2; ++mode) {
                const auto t0 = std::chrono::steady_clock::now();
                proto::Decoder d(stream.data(), stream.data() + stream.size());
                proto::Context c[8];
                uint64_t sum = 0, other = 0;
                if (mode == 0) {
                    for (int k = 0; k < n; ++k) sum += d.bit(c[k & 7]);
                } else {
                    for (int k = 0; k < n; ++k) {
                        if (d.bit(c[k & 7])) {
                            ++sum;
                            asm volatile("" : "+r"(sum));
                        } else {
                            other += 3;
                            asm volatile("" : "+r"(other));
                        }
                    }
                }
                const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                best[mode] = std::min(best[mode], t * 1e9 / n);
                check += sum;
            }
        std::printf("%-6.2f %12.2f %12.2f %10zu\n", q, best[0], best[1], stream.size());
        if (check == 0) return 1;
    }
    return 0;
}
