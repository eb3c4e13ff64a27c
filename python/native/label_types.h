// The label types as Python sees them: the buffer formats a mask may have,
// and the table of dtype names and header codes the package reads instead
// of keeping its own copy.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>

#include "rundle.h"

namespace pyrundle_native {

// The label type of a buffer's elements and whether they are in the other
// byte order than the machine's.
struct BufferLabels {
    rundle::LabelType type;
    bool swapped;
};

// The label type of elements of a buffer `format` (struct module syntax: an
// optional byte-order mark, then one of bBhHiIlLqQ?) and `itemsize` bytes;
// nullopt for anything that is not integer labels (floats, bytes, records).
std::optional<BufferLabels> buffer_labels(const std::string& format, pybind11::ssize_t itemsize);

// {dtype name: header code} of every label type, in code order.
pybind11::dict label_type_codes();

// The NumPy name of label type `type` ("uint8", "int32", "bool"), read
// from a table made when the module is imported: asking NumPy for it runs
// Python code, which a thread may not leave (../finalization.h).
const std::string& label_type_name(rundle::LabelType type);

// "uint8, uint16, ... or bool": the dtypes a mask may have, for messages.
std::string label_dtype_names();

}  // namespace pyrundle_native
