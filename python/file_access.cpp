#include "file_access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pybind11/pybind11.h>

#include <cerrno>
#include <system_error>

namespace pyrundle {

namespace py = pybind11;

namespace {

std::string reason(const int error_number) {
    return std::generic_category().message(error_number);
}

bool has_null_byte(const std::string& filename) {
    return filename.find('\0') != std::string::npos;
}

// Raises the OSError Python's open() would raise for `error_number`.
[[noreturn]] void raise_os_error(const int error_number, const std::string& filename) {
    const py::object name = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeFSDefaultAndSize(filename.data(), static_cast<py::ssize_t>(filename.size())));
    if (!name) {
        throw py::error_already_set();
    }
    errno = error_number;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
    throw py::error_already_set();
}

bool write_all(const int descriptor, const uint8_t* data, std::size_t count) {
    while (count > 0) {
        const ssize_t written = ::write(descriptor, data, count);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += written;
        count -= static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

std::invalid_argument read_error(const std::string& filename, const std::string& message) {
    return std::invalid_argument("Error while reading file " + filename + ": " + message);
}

InputFile::InputFile(const std::string& filename) : filename_(filename) {
    if (has_null_byte(filename)) {
        // The message travels as a C string, which would end at the null
        // byte; show it escaped instead.
        std::string shown;
        for (const char c : filename) {
            shown += c == '\0' ? std::string("\\x00") : std::string(1, c);
        }
        throw read_error(shown, "the file name contains a null byte");
    }
    // O_NONBLOCK keeps open() from waiting for a writer on a FIFO; the file
    // is refused below anyway unless it is regular, where the flag is moot.
    descriptor_ = ::open(filename.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (descriptor_ < 0) {
        throw read_error(filename, reason(errno));
    }
    struct stat status {};
    if (::fstat(descriptor_, &status) != 0) {
        const int error_number = errno;
        ::close(descriptor_);
        throw read_error(filename, reason(error_number));
    }
    if (!S_ISREG(status.st_mode)) {
        ::close(descriptor_);
        throw read_error(filename, S_ISDIR(status.st_mode) ? reason(EISDIR) : "Not a regular file");
    }
    size_ = static_cast<uint64_t>(status.st_size);
}

InputFile::~InputFile() { ::close(descriptor_); }

void InputFile::read_prefix(uint8_t* out, const uint64_t count) const {
    uint64_t done = 0;
    while (done < count) {
        const ssize_t got = ::pread(descriptor_, out + done, count - done, static_cast<off_t>(done));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw read_error(filename_, reason(errno));
        }
        if (got == 0) {
            throw read_error(filename_, "the file ended after " + std::to_string(done) + " of " +
                                            std::to_string(count) +
                                            " bytes; it changed while being read");
        }
        done += static_cast<uint64_t>(got);
    }
}

void write_file(const std::string& filename, const std::vector<uint8_t>& bytes) {
    if (has_null_byte(filename)) {
        throw std::invalid_argument("embedded null byte");
    }
    const int descriptor = ::open(filename.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (descriptor < 0) {
        raise_os_error(errno, filename);
    }
    if (!write_all(descriptor, bytes.data(), bytes.size())) {
        const int error_number = errno;
        ::close(descriptor);
        raise_os_error(error_number, filename);
    }
    if (::close(descriptor) != 0) {
        raise_os_error(errno, filename);
    }
}

}  // namespace pyrundle
