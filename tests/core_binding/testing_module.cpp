// Test-only bindings of the codec's internals (bit writer and reader, lines,
// width rule, decoder) and of the fuzz targets, so that pytest can drive them
// directly. Built by the project beside this file (pip install tests/core_binding); never shipped.
#include <sys/mman.h>
#include <unistd.h>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "../../python/module_exceptions.h"
#include "bit_writer.h"
#include "common/bit_reader.h"
#include "common/bit_scan.h"
#include "common/byte_compare.h"
#include "rundle.h"
#include "run_lines.h"
#include "targets.h"

namespace py = pybind11;

namespace {

using Runs = std::tuple<std::vector<uint32_t>, std::vector<int32_t>>;

// The length is passed explicitly, so zero bytes within the data do not cut it short.
py::bytes to_bytes(const std::vector<uint8_t>& bytes) {
    return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Goes through std::string, which keeps embedded zero bytes; the copy stays valid independently of
// the Python object.
std::vector<uint8_t> from_bytes(const py::bytes& bytes) {
    const std::string text = bytes;
    return std::vector<uint8_t>(text.begin(), text.end());
}

// Memory whose last readable byte is directly followed by an inaccessible
// page: any read past the placed data faults instead of passing silently.
class GuardedBytes {
public:
    // Maps the data's size rounded up to whole pages, one more readable page, and the guard page.
    // With 4096-byte pages, 10 bytes of data give readable_ = 4096 + 4096 = 8192, and the data
    // starts at offset 8182. Empty data still gets one readable page, with start_ at the guard
    // page itself.
    explicit GuardedBytes(const std::vector<uint8_t>& data) {
        page_ = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        readable_ = (data.size() + page_ - 1) / page_ * page_ + page_;
        base_ = static_cast<uint8_t*>(::mmap(nullptr, readable_ + page_, PROT_READ | PROT_WRITE,
                                             MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        // Throwing here skips the destructor, which is right because nothing has been mapped yet.
        if (base_ == MAP_FAILED) {
            throw std::runtime_error("mmap failed");
        }
        ::mprotect(base_ + readable_, page_, PROT_NONE);
        // Aligned to the end rather than the start of the mapping, so the address's alignment
        // varies with the data's size.
        start_ = base_ + readable_ - data.size();
        std::memcpy(start_, data.data(), data.size());
    }
    // The length must match the one given to mmap, guard page included.
    ~GuardedBytes() { ::munmap(base_, readable_ + page_); }
    // A copy would unmap the same pages a second time.
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;

    const uint8_t* data() const { return start_; }

private:
    std::size_t page_ = 0;
    // Bytes before the guard page; the whole mapping is page_ bytes longer.
    std::size_t readable_ = 0;
    uint8_t* base_ = nullptr;
    uint8_t* start_ = nullptr;
};

// Reads fields of the given widths from `payload` placed `offset` bytes past
// an 8-byte boundary.
std::vector<uint64_t> read_fields(const py::bytes& payload, const std::vector<unsigned>& widths,
                                  const std::size_t offset) {
    const std::vector<uint8_t> bytes = from_bytes(payload);
    // The 16 spare bytes make room for the shift, so `offset` must not exceed 16.
    std::vector<uint8_t> storage(bytes.size() + 16);
    std::memcpy(storage.data() + offset, bytes.data(), bytes.size());
    // The reader is told the payload's size, not the storage's, so its end of stream is the
    // payload's end.
    rundle::BitReader reader(storage.data() + offset, bytes.size());
    std::vector<uint64_t> values;
    for (const unsigned width : widths) {
        values.push_back(reader.read_bits(width));
    }
    return values;
}

// The same with the payload's last byte right before an inaccessible page.
std::vector<uint64_t> read_fields_at_page_end(const py::bytes& payload,
                                              const std::vector<unsigned>& widths) {
    // Named rather than passed as a temporary: the reader works on this mapping, which must last
    // until the final read.
    const GuardedBytes guarded(from_bytes(payload));
    rundle::BitReader reader(guarded.data(), py::len(payload));
    std::vector<uint64_t> values;
    for (const unsigned width : widths) {
        values.push_back(reader.read_bits(width));
    }
    return values;
}

// Decodes a whole stream whose last byte is right before an inaccessible page.
py::bytes decode_at_page_end(const py::bytes& stream) {
    const std::vector<uint8_t> bytes = from_bytes(stream);
    const GuardedBytes guarded(bytes);
    // The order matters: the header is accepted first, the payload is then checked against it, and
    // only after that do the header's dimensions size the raster and steer the decoder.
    const rundle::Header header = rundle::accept_stream(guarded.data(), bytes.size());
    rundle::check_payload_bounds(header, bytes.size() - rundle::HEADER_SIZE);
    // Widened before multiplying, since a product of two 32-bit dimensions can exceed 32 bits.
    std::vector<uint8_t> raster(uint64_t{header.mask_height} * header.mask_width);
    rundle::decode_mask(guarded.data() + rundle::HEADER_SIZE, bytes.size() - rundle::HEADER_SIZE,
                        header, raster.data());
    return to_bytes(raster);
}

// Copies the line's arrays into ordinary vectors, which pybind11 turns into a tuple of two lists.
// The result no longer depends on the line, so callers may pass a temporary.
Runs runs_of(const rundle::BaseRLELine& line) {
    return {std::vector<uint32_t>(line.symbols.begin(), line.symbols.end()),
            std::vector<int32_t>(line.counts.begin(), line.counts.end())};
}

// The row's length becomes the line's width, so `row` must hold at least one pixel.
Runs plain_line(const py::bytes& row) {
    const std::vector<uint8_t> pixels = from_bytes(row);
    return runs_of(rundle::PlainRLELine(pixels.data(), static_cast<int32_t>(pixels.size())));
}

Runs diff_line(const py::bytes& row, const py::bytes& above) {
    const std::vector<uint8_t> pixels = from_bytes(row);
    const std::vector<uint8_t> above_pixels = from_bytes(above);
    // DiffRLELine takes a single width and reads that many pixels from both rows, so a shorter
    // `above` would be read past its end.
    if (pixels.size() != above_pixels.size()) {
        throw std::invalid_argument("rows differ in width");
    }
    return runs_of(rundle::DiffRLELine(pixels.data(), above_pixels.data(),
                                       static_cast<int32_t>(pixels.size())));
}

// A header carrying only the three widths that write_line reads.
rundle::Header widths_header(const int symbol_bits, const int count_bits, const int line_count_bits) {
    rundle::Header header;
    // The casts keep the low 8 bits, so widths from 0 to 255 arrive unchanged.
    header.symbol_bit_width = static_cast<uint8_t>(symbol_bits);
    header.count_bit_width = static_cast<uint8_t>(count_bits);
    header.line_count_bit_width = static_cast<uint8_t>(line_count_bits);
    return header;
}

// Builds a line of the given kind ("plain" or "diff") from runs as given.
std::unique_ptr<rundle::BaseRLELine> line_from_runs(const std::string& kind,
                                                    const std::vector<uint32_t>& symbols,
                                                    const std::vector<int32_t>& counts) {
    // The constructors need a row of at least one pixel. This one only serves to create an object
    // of the right type; the run cut from it is discarded below.
    const uint8_t pixel = 0;
    std::unique_ptr<rundle::BaseRLELine> line;
    if (kind == "plain") {
        line = std::make_unique<rundle::PlainRLELine>(&pixel, 1);
    } else if (kind == "diff") {
        line = std::make_unique<rundle::DiffRLELine>(&pixel, &pixel, 1);
    } else {
        throw std::invalid_argument("kind must be 'plain' or 'diff'");
    }
    line->symbols.clear();
    line->counts.clear();
    // Stops at the shorter list, so surplus entries in the other are ignored. Because add_run
    // checks nothing, tests can build lines that no raster yields, such as two unchanged runs in a
    // row.
    for (std::size_t i = 0; i < symbols.size() && i < counts.size(); ++i) {
        line->add_run(symbols[i], counts[i]);
    }
    return line;
}

// Writes one line's record (flushed) with the given table and widths.
py::bytes write_line(const std::string& kind, const std::vector<uint32_t>& symbols,
                     const std::vector<int32_t>& counts,
                     const std::vector<uint32_t>& unique_symbols, const int symbol_bits,
                     const int count_bits, const int line_count_bits) {
    // Every symbol except UNCHANGED_SYMBOL must appear in `unique_symbols`, because the index
    // lookup requires it.
    const auto line = line_from_runs(kind, symbols, counts);
    rundle::BitWriter writer;
    line->write_line(writer, rundle::SymbolIndex(unique_symbols),
                     widths_header(symbol_bits, count_bits, line_count_bits));
    // Needed before output(), which returns whole bytes only: a record of 11 bits would otherwise
    // lose its last 3.
    writer.flush();
    return to_bytes(writer.output());
}

// Takes one list of symbols per line and returns the table the codec-side function builds from
// them.
std::vector<uint32_t> collect_unique_symbols(const std::vector<std::vector<uint32_t>>& lines) {
    rundle::LineList list;
    for (const auto& symbols : lines) {
        // Only the symbols are read when collecting, so the kind of line and the run length of 1
        // have no effect on the result.
        list.push_back(line_from_runs("diff", symbols, std::vector<int32_t>(symbols.size(), 1)));
    }
    return rundle::collect_unique_symbols(list);
}

// Only the pointer and the shape reach the encoder, not the raster's length, so `shape` must not
// describe more pixels than `raster` holds.
py::bytes encode_mask(const py::bytes& raster, const std::vector<int32_t>& shape) {
    const std::vector<uint8_t> pixels = from_bytes(raster);
    return to_bytes(rundle::encode_mask(pixels.data(), shape));
}

// The CRC-32C of any object with the buffer protocol, read in place.
uint32_t crc32c(const py::buffer& data) {
    // Holds the buffer for the whole call, so info.ptr stays valid while the checksum is computed.
    const py::buffer_info info = data.request();
    // The checksum runs over one unbroken range from info.ptr; in a strided view that range would
    // take in bytes between the elements.
    if (!PyBuffer_IsContiguous(info.view(), 'C')) {
        throw std::invalid_argument("the buffer must be contiguous");
    }
    // info.size counts elements, so 3 elements of 4 bytes give 12 bytes.
    const auto size = static_cast<std::size_t>(info.size * info.itemsize);
    return rundle::crc32c(static_cast<const uint8_t*>(info.ptr), size);
}

// Returns nothing: a target reports a failure by throwing, and the exception passes through here
// to Python.
void run_target(void (*target)(const uint8_t*, std::size_t), const py::bytes& input) {
    const std::vector<uint8_t> bytes = from_bytes(input);
    target(bytes.data(), bytes.size());
}

// The rows each thread's share of an accepted stream starts at, then the
// height (rundle::thread_share_bounds).
std::vector<uint64_t> thread_share_bounds(const py::bytes& stream, const uint64_t threads) {
    const std::vector<uint8_t> bytes = from_bytes(stream);
    // The layout is used together with the same bytes afterwards, so `bytes` has to outlive both
    // calls.
    const rundle::StreamLayout layout = rundle::accept_for_decoding(bytes.data(), bytes.size());
    return rundle::thread_share_bounds(layout, bytes.data(), threads);
}

}  // namespace

PYBIND11_MODULE(_rundle_testing, m) {
    m.doc() = "Test-only access to the rundle codec's internals";
    pyrundle::translate_exceptions_in_this_module();

    // One writer keeps its state across Python calls. Its output is handed over as a copy, so
    // later writes do not alter a bytes object already returned.
    py::class_<rundle::BitWriter>(m, "BitWriter")
        .def(py::init<>())
        .def("write_bits", &rundle::BitWriter::write_bits, py::arg("value"), py::arg("value_bits"))
        .def("flush", &rundle::BitWriter::flush)
        .def("output", [](rundle::BitWriter& writer) { return to_bytes(writer.output()); });

    m.def("read_fields", &read_fields, py::arg("payload"), py::arg("widths"), py::arg("offset") = 0);
    m.def("read_fields_at_page_end", &read_fields_at_page_end);
    m.def("decode_at_page_end", &decode_at_page_end);
    m.def("plain_line", &plain_line);
    m.def("diff_line", &diff_line);
    m.def("write_line", &write_line);
    m.def("collect_unique_symbols", &collect_unique_symbols);
    m.def("bit_width", &rundle::bit_width);
    m.def("encode_mask", &encode_mask);
    // Exposed as the integer 4294967295, so tests can both recognise unchanged runs and pass them
    // to write_line.
    m.attr("UNCHANGED_SYMBOL") = rundle::UNCHANGED_SYMBOL;
    m.def("byte_compare_kernel_name", &rundle::byte_compare_kernel_name);
    m.def("crc32c", &crc32c, py::arg("data"));
    m.def("crc32c_kernel_name", &rundle::crc32c_kernel_name);

    // Each lambda fixes one target, so Python sees a function taking just the input bytes.
    m.def("fuzz_decode", [](const py::bytes& b) { run_target(&rundle_fuzz::decode_target, b); });
    m.def("fuzz_roundtrip", [](const py::bytes& b) { run_target(&rundle_fuzz::roundtrip_target, b); });
    m.def("fuzz_header", [](const py::bytes& b) { run_target(&rundle_fuzz::header_target, b); });
    m.def("fuzz_decode_v2", [](const py::bytes& b) { run_target(&rundle_fuzz::decode_v2_target, b); });
    m.def("fuzz_roundtrip_v2",
          [](const py::bytes& b) { run_target(&rundle_fuzz::roundtrip_v2_target, b); });
    m.def("thread_share_bounds", &thread_share_bounds, py::arg("stream"), py::arg("threads"));
    m.def("fuzz_decode_v3", [](const py::bytes& b) { run_target(&rundle_fuzz::decode_v3_target, b); });
    m.def("fuzz_roundtrip_v3",
          [](const py::bytes& b) { run_target(&rundle_fuzz::roundtrip_v3_target, b); });
    // Derived from AssertionError, so Python code that catches assertion failures also catches a
    // failed check in a fuzz target.
    py::register_exception<rundle_fuzz::CheckFailure>(m, "CheckFailure", PyExc_AssertionError);
}
