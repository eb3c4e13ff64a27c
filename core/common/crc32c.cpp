#include "crc32c.h"

#include <array>

#include "cpu_features.h"
#include "little_endian.h"

// The CRC32 instruction's 8-byte form exists on x86-64 only.
#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
#define RUNDLE_HAVE_SSE42_DISPATCH 1
#include <immintrin.h>
#endif

namespace rundle {

namespace {

// The kernels work on the CRC register itself: the caller inverts it before
// the first byte and after the last. In this reflected form bit 31 holds the
// coefficient of x^0 and bit 0 that of x^31.
constexpr uint32_t POLYNOMIAL = 0x82F63B78;

using ByteTable = std::array<uint32_t, 256>;

// The register times x, reduced modulo the polynomial: one bit shifted in.
constexpr uint32_t times_x(const uint32_t value) {
    return (value >> 1) ^ ((value & 1) != 0 ? POLYNOMIAL : 0);
}

// Slicing-by-8: table k advances a byte's contribution through k further
// zero bytes, so one step folds 8 bytes with 8 independent look-ups.
constexpr std::array<ByteTable, 8> make_slicing_tables() {
    std::array<ByteTable, 8> tables{};
    for (uint32_t byte = 0; byte < 256; ++byte) {
        uint32_t value = byte;
        for (int bit = 0; bit < 8; ++bit) {
            value = times_x(value);
        }
        tables[0][byte] = value;
    }
    for (std::size_t k = 1; k < tables.size(); ++k) {
        for (std::size_t byte = 0; byte < 256; ++byte) {
            const uint32_t previous = tables[k - 1][byte];
            tables[k][byte] = (previous >> 8) ^ tables[0][previous & 0xFF];
        }
    }
    return tables;
}

constexpr std::array<ByteTable, 8> SLICING_TABLES = make_slicing_tables();

uint32_t update_byte(const uint32_t crc, const uint8_t byte) {
    return (crc >> 8) ^ SLICING_TABLES[0][(crc ^ byte) & 0xFF];
}

uint32_t update_table(uint32_t crc, const uint8_t* data, const std::size_t size) {
    std::size_t done = 0;
    for (; done + 8 <= size; done += 8) {
        const uint64_t word = load_le64(data + done) ^ crc;
        crc = SLICING_TABLES[7][word & 0xFF] ^ SLICING_TABLES[6][(word >> 8) & 0xFF] ^
              SLICING_TABLES[5][(word >> 16) & 0xFF] ^ SLICING_TABLES[4][(word >> 24) & 0xFF] ^
              SLICING_TABLES[3][(word >> 32) & 0xFF] ^ SLICING_TABLES[2][(word >> 40) & 0xFF] ^
              SLICING_TABLES[1][(word >> 48) & 0xFF] ^ SLICING_TABLES[0][word >> 56];
    }
    for (; done < size; ++done) {
        crc = update_byte(crc, data[done]);
    }
    return crc;
}

#if RUNDLE_HAVE_SSE42_DISPATCH
// The CRC32 instruction has a latency of 3 cycles and a throughput of 1, so a
// single chain of words runs at a third of its speed. The interleaved kernel
// runs three chains over the three thirds of a block and joins them: feeding
// n zero bytes multiplies the register by x^(8n) modulo the polynomial, and
// the register is linear in the data, so
//   crc(A B) = crc(A) * x^(8 |B|)  xor  crc(B) started from 0.
// Per block of three lanes of `lane` bytes the join is thus
//   crc = (crc0 * x^(8 lane) xor crc1) * x^(8 lane) xor crc2,
// one multiplication by a constant per lane, done with four byte tables.

// a * b modulo the polynomial, both in the reflected form (schoolbook
// multiplication over GF(2): add b * x^i for every x^i in a).
constexpr uint32_t multiply(const uint32_t a, uint32_t b) {
    uint32_t product = 0;
    for (int power = 0; power < 32; ++power) {
        if ((a & (0x80000000u >> power)) != 0) {
            product ^= b;
        }
        b = times_x(b);
    }
    return product;
}

// x^(8 bytes) modulo the polynomial, by squaring.
constexpr uint32_t x_to_the_bytes(uint64_t bytes) {
    uint32_t result = 0x80000000u;   // x^0
    uint32_t square = 0x00800000u;   // x^8
    for (; bytes != 0; bytes >>= 1) {
        if ((bytes & 1) != 0) {
            result = multiply(result, square);
        }
        square = multiply(square, square);
    }
    return result;
}

// The operator that advances a register through `bytes` zero bytes: being
// linear, it is the xor of its values on the register's four bytes.
struct ZeroShift {
    std::array<ByteTable, 4> tables{};

    uint32_t operator()(const uint32_t crc) const {
        return tables[0][crc & 0xFF] ^ tables[1][(crc >> 8) & 0xFF] ^
               tables[2][(crc >> 16) & 0xFF] ^ tables[3][crc >> 24];
    }
};

constexpr ZeroShift make_zero_shift(const uint64_t bytes) {
    const uint32_t factor = x_to_the_bytes(bytes);
    ZeroShift shift;
    for (std::size_t k = 0; k < shift.tables.size(); ++k) {
        for (uint32_t byte = 0; byte < 256; ++byte) {
            shift.tables[k][byte] = multiply(byte << (8 * k), factor);
        }
    }
    return shift;
}

// Long lanes keep the joins rare on large buffers; short ones let buffers of
// a few kilobytes interleave too. Below three short lanes one chain runs.
constexpr std::size_t LONG_LANE = 4096;
constexpr std::size_t SHORT_LANE = 256;
constexpr ZeroShift LONG_SHIFT = make_zero_shift(LONG_LANE);
constexpr ZeroShift SHORT_SHIFT = make_zero_shift(SHORT_LANE);

// The CRC32 instruction came with SSE 4.2, which implies it under GCC; newer
// clang treats it as a feature of its own, so both are named.
#define RUNDLE_TARGET_CRC32 __attribute__((target("sse4.2,crc32")))

RUNDLE_TARGET_CRC32 uint32_t update_sse42_chain(uint32_t crc, const uint8_t* data,
                                                                const std::size_t size) {
    uint64_t register64 = crc;
    std::size_t done = 0;
    for (; done + 8 <= size; done += 8) {
        register64 = _mm_crc32_u64(register64, load_le64(data + done));
    }
    crc = static_cast<uint32_t>(register64);
    for (; done < size; ++done) {
        crc = _mm_crc32_u8(crc, data[done]);
    }
    return crc;
}

// Runs whole blocks of three lanes of `lane` bytes; returns the bytes done.
RUNDLE_TARGET_CRC32 std::size_t update_sse42_blocks(
    uint32_t& crc, const uint8_t* data, const std::size_t size, const std::size_t lane,
    const ZeroShift& shift) {
    std::size_t done = 0;
    for (; done + 3 * lane <= size; done += 3 * lane) {
        const uint8_t* const first = data + done;
        uint64_t crc0 = crc;
        uint64_t crc1 = 0;
        uint64_t crc2 = 0;
        for (std::size_t offset = 0; offset < lane; offset += 8) {
            crc0 = _mm_crc32_u64(crc0, load_le64(first + offset));
            crc1 = _mm_crc32_u64(crc1, load_le64(first + lane + offset));
            crc2 = _mm_crc32_u64(crc2, load_le64(first + 2 * lane + offset));
        }
        crc = shift(shift(static_cast<uint32_t>(crc0)) ^ static_cast<uint32_t>(crc1)) ^
              static_cast<uint32_t>(crc2);
    }
    return done;
}

uint32_t update_sse42(uint32_t crc, const uint8_t* data, const std::size_t size) {
    std::size_t done = update_sse42_blocks(crc, data, size, LONG_LANE, LONG_SHIFT);
    done += update_sse42_blocks(crc, data + done, size - done, SHORT_LANE, SHORT_SHIFT);
    return update_sse42_chain(crc, data + done, size - done);
}
#endif

struct Kernel {
    uint32_t (*update)(uint32_t, const uint8_t*, std::size_t);
    const char* name;
};

Kernel choose_kernel() {
#if RUNDLE_HAVE_SSE42_DISPATCH
    if (use_cpu_feature(CpuFeature::sse42)) {
        return {update_sse42, "sse4.2"};
    }
#endif
    return {update_table, "table"};
}

const Kernel& kernel() {
    static const Kernel chosen = choose_kernel();
    return chosen;
}

}  // namespace

uint32_t crc32c(const uint8_t* data, const std::size_t size) {
    return ~kernel().update(0xFFFFFFFFu, data, size);
}

const char* crc32c_kernel_name() { return kernel().name; }

}  // namespace rundle
