/*
 * Asks the rundle library for the fault of a stream, from its first bytes, its full size and, if
 * given, all its bytes.
 */
#include <optional>
#include <stdexcept>
#include <string>

#include "rundle.h"
#include "../stream_bytes.h"
#include "native_functions.h"
#include "unlocked.h"

namespace pyrundle_native {

namespace py = pybind11;

std::optional<std::string> stream_fault(const py::buffer& head, const uint64_t size,
                                        const py::object& whole) {
    const pyrundle::StreamBytes first(head);
    std::optional<pyrundle::StreamBytes> all;
    if (!whole.is_none()) {
        all.emplace(whole.cast<py::buffer>());
        // The library receives only `size` for this buffer, so a shorter one would be read past
        // its end.
        if (all->size() != size) {
            throw std::invalid_argument("whole must hold all " + std::to_string(size) +
                                        " bytes, got " + std::to_string(all->size()));
        }
    }
    // Candidate ends are checked by reading the streams they end.
    const Unlocked unlocked;
    // Locals are destroyed in reverse order: the lock is back before the buffers are released.
    return rundle::stream_fault(first.data(), static_cast<std::size_t>(first.size()), size,
                                all ? all->data() : nullptr);
}

}  // namespace pyrundle_native
