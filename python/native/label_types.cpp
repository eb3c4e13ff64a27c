/*
 * Maps buffer formats to label types, and label types to NumPy dtype names and header codes. The
 * functions that deal in names share one table, built on first use by trying every nonzero byte as
 * a code; buffer_labels does without it and works from the format's characters and the item size.
 */
#include "label_types.h"

#include <cctype>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include "output_array.h"

namespace pyrundle_native {

namespace py = pybind11;

namespace {

// The first byte in memory of the 16-bit value 1 is 1 only when the low byte comes first.
bool little_endian_machine() {
    const uint16_t one = 1;
    uint8_t first = 0;
    std::memcpy(&first, &one, 1);
    return first == 1;
}

// (dtype name, header code) of every label type in code order.
const std::vector<std::pair<std::string, uint8_t>>& label_type_table() {
    static const std::vector<std::pair<std::string, uint8_t>> table = [] {
        std::vector<std::pair<std::string, uint8_t>> entries;
        // The counter is wider than a byte: a uint8_t would wrap from 255 to 0 and the loop would
        // not end.
        for (unsigned code = 1; code < 256; ++code) {
            if (rundle::is_label_type(static_cast<uint8_t>(code))) {
                const py::dtype dtype = dtype_of(static_cast<rundle::LabelType>(code));
                entries.emplace_back(py::str(dtype.attr("name")), static_cast<uint8_t>(code));
            }
        }
        return entries;
    }();
    return table;
}

}  // namespace

std::optional<BufferLabels> buffer_labels(const std::string& format,
                                          const py::ssize_t itemsize) {
    std::size_t at = 0;
    bool swapped = false;
    if (!format.empty() && std::strchr("@=<>!", format[0]) != nullptr) {
        const char order = format[0];
        // On a little-endian machine ">i" is swapped and "<i" is not; '@' and '=' mean the
        // machine's own order.
        swapped = order == '!' || order == '>' ? little_endian_machine()
                  : order == '<'              ? !little_endian_machine()
                                              : false;
        at = 1;
    }
    // strchr also finds the terminating null of its string, so a null character in the format
    // needs its own test.
    if (format.size() != at + 1 || std::strchr("bBhHiIlLqQ?", format[at]) == nullptr ||
        format[at] == '\0' ||
        (itemsize != 1 && itemsize != 2 && itemsize != 4 && itemsize != 8)) {
        return std::nullopt;
    }
    const char code = format[at];
    if (code == '?') {
        return itemsize == 1 ? std::optional<BufferLabels>(
                                   BufferLabels{rundle::LabelType::boolean, false})
                             : std::nullopt;
    }
    const bool is_signed = std::islower(static_cast<unsigned char>(code)) != 0;
    // The width comes from itemsize, not the letter, since 'l' is 4 or 8 bytes by platform. Single
    // bytes have no order, so ">B" is not swapped.
    return BufferLabels{rundle::label_type_of(static_cast<unsigned>(itemsize), is_signed),
                        swapped && itemsize > 1};
}

py::dict label_type_codes() {
    py::dict codes;
    for (const auto& [name, code] : label_type_table()) {
        codes[py::str(name)] = code;
    }
    return codes;
}

const std::string& label_type_name(const rundle::LabelType type) {
    for (const auto& [name, code] : label_type_table()) {
        if (code == static_cast<uint8_t>(type)) {
            return name;
        }
    }
    throw std::logic_error("not a label type");
}

std::string label_dtype_names() {
    const auto& table = label_type_table();
    std::string names;
    for (std::size_t index = 0; index < table.size(); ++index) {
        // Three names a, b and c give "a, b or c".
        names += (index == 0 ? "" : index + 1 == table.size() ? " or " : ", ") + table[index].first;
    }
    return names;
}

}  // namespace pyrundle_native
