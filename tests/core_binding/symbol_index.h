// The map from a pixel value to its position in the symbol table. Symbols
// that come from byte pixels are below 256, so a flat table answers every
// lookup in one load instead of a tree walk per run.
#pragma once

#include <array>
#include <cassert>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace rundle {

class SymbolIndex {
public:
    // Maps unique_symbols[i] to i. Throws std::out_of_range for a symbol of
    // 256 or more, which no byte pixel produces.
    explicit SymbolIndex(const std::vector<uint32_t>& unique_symbols) {
        index_.fill(NOT_PRESENT);
        for (std::size_t i = 0; i < unique_symbols.size(); ++i) {
            if (unique_symbols[i] >= index_.size()) {
                throw std::out_of_range("symbol index holds byte values only");
            }
            index_[unique_symbols[i]] = static_cast<int32_t>(i);
        }
    }

    // The symbol's position in the table; the symbol must be present.
    int32_t at(const uint32_t symbol) const {
        assert(symbol < index_.size() && index_[symbol] != NOT_PRESENT);
        return index_[symbol];
    }

private:
    static constexpr int32_t NOT_PRESENT = -1;
    std::array<int32_t, 256> index_{};
};

}  // namespace rundle
