// File input and output of the module functions. Reading reports every
// failure as std::invalid_argument carrying the read-error prefix
// "Error while reading file <name>: "; writing reports failures as OSError,
// as Python's own open() and write() do.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace pyrundle {

// The read-error wrapping: "Error while reading file <filename>: <message>".
std::invalid_argument read_error(const std::string& filename, const std::string& message);

// Runs `check` and rethrows any std::invalid_argument through read_error.
template <typename Check>
void with_read_error(const std::string& filename, const Check& check) {
    try {
        check();
    } catch (const std::invalid_argument& error) {
        throw read_error(filename, error.what());
    }
}

// A regular file open for reading, closed when the object goes. Opening
// never blocks: a FIFO, a device, a directory or any other non-regular file
// is refused, as is a name that cannot be opened (the operating system's
// reason follows the prefix).
class InputFile {
public:
    explicit InputFile(const std::string& filename);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // The file's size when it was opened.
    uint64_t size() const { return size_; }

    // Reads exactly `count` bytes from the start of the file into `out`.
    // Touches no Python object, so it may run with the interpreter lock released.
    // A file that ends early, or is shorter once read (it shrank since it
    // was opened), is an error.
    void read_prefix(uint8_t* out, uint64_t count) const;

private:
    // The operating system's handle of the open file (file_access.cpp).
    struct Handle;

    std::string filename_;
    std::unique_ptr<Handle> handle_;
    uint64_t size_ = 0;
};

// Creates or truncates `filename` and writes `bytes` to it. Raises OSError
// (the subclass Python would pick for the errno) naming the file when the
// file cannot be opened, written or closed.
void write_file(const std::string& filename, const std::vector<uint8_t>& bytes);

}  // namespace pyrundle
