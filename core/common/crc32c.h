// CRC-32C (Castagnoli), the checksum that ends a version-2 stream. The kernel
// uses the CPU's CRC32 instruction (SSE4.2) where it has one, chosen once per
// process, and slicing-by-8 tables elsewhere. Setting the environment
// variable RUNDLE_DISABLE_SSE42 to a non-empty value before the first
// checksum keeps a CPU with SSE4.2 on the tables (tests run both).
#pragma once

#include <cstddef>
#include <cstdint>

namespace rundle {

// The CRC-32C of the `size` bytes at `data` (reflected polynomial 0x82F63B78,
// initial value 0xFFFFFFFF, final xor 0xFFFFFFFF): "123456789" gives
// 0xE3069283 and no bytes give 0. Reads exactly those bytes, at any
// alignment; `data` may be null when `size` is 0.
uint32_t crc32c(const uint8_t* data, std::size_t size);

// "sse4.2" or "table": the kernel in use.
const char* crc32c_kernel_name();

}  // namespace rundle
