// Numbers the distinct labels of a mask wider than a byte in the order they
// first appear: the encoder records each run's label as this small id while
// it scans, and sorts only the distinct labels afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace rundle {

class LabelIds {
public:
    // The id of `label`, a new one (the number of labels so far) the first
    // time it is seen. Neighbouring runs often share labels, so the last
    // answer is kept.
    uint32_t id_of(const uint64_t label) {
        if (label == last_label_ && !labels_.empty()) {
            return last_id_;
        }
        last_label_ = label;
        last_id_ = lookup(label);
        return last_id_;
    }

    // The labels by id.
    const std::vector<uint64_t>& labels() const { return labels_; }

private:
    static constexpr std::size_t INITIAL_SLOTS = 64;
    static constexpr uint32_t EMPTY = ~uint32_t{0};

    static std::size_t hash(const uint64_t label) {
        // Fibonacci hashing: consecutive labels land far apart.
        return static_cast<std::size_t>((label * 0x9E3779B97F4A7C15) >> 32);
    }

    uint32_t lookup(const uint64_t label) {
        if (slots_.empty()) {
            slots_.assign(INITIAL_SLOTS, EMPTY);  // none allocated for byte masks
        }
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t slot = hash(label) & mask;; slot = (slot + 1) & mask) {
            const uint32_t id = slots_[slot];
            if (id == EMPTY) {
                return insert(label, slot);
            }
            if (labels_[id] == label) {
                return id;
            }
        }
    }

    uint32_t insert(const uint64_t label, const std::size_t slot) {
        // A stream's symbol count is 32 bits wide, and EMPTY marks free slots.
        if (labels_.size() >= EMPTY) {
            throw std::length_error("a mask holds at most 4294967295 distinct labels");
        }
        const auto id = static_cast<uint32_t>(labels_.size());
        labels_.push_back(label);
        slots_[slot] = id;
        // At most half full, so probes stay short and an empty slot exists.
        if (2 * labels_.size() > slots_.size()) {
            grow();
        }
        return id;
    }

    void grow() {
        std::vector<uint32_t> bigger(2 * slots_.size(), EMPTY);
        const std::size_t mask = bigger.size() - 1;
        for (uint32_t id = 0; id < labels_.size(); ++id) {
            std::size_t slot = hash(labels_[id]) & mask;
            while (bigger[slot] != EMPTY) {
                slot = (slot + 1) & mask;
            }
            bigger[slot] = id;
        }
        slots_.swap(bigger);
    }

    std::vector<uint32_t> slots_;
    std::vector<uint64_t> labels_;
    uint64_t last_label_ = 0;
    uint32_t last_id_ = 0;
};

}  // namespace rundle
