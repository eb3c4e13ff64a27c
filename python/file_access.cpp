#include "file_access.h"

#include <pybind11/pybind11.h>

#include <cerrno>
#include <system_error>

// The operating-system seam: the POSIX calls where the platform has them,
// the standard library's file streams elsewhere (or when the build asks for
// them with RUNDLE_PORTABLE_FILES, which is how the fallback gets tested).
// Everything platform-specific in this file sits in InputFile::Handle and
// write_whole_file; the rest is shared.
#if (defined(__unix__) || defined(__APPLE__)) && !defined(RUNDLE_PORTABLE_FILES)
#define RUNDLE_POSIX_FILES 1
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#else
#define RUNDLE_POSIX_FILES 0
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#endif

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

}  // namespace

std::invalid_argument read_error(const std::string& filename, const std::string& message) {
    return std::invalid_argument("Error while reading file " + filename + ": " + message);
}

#if RUNDLE_POSIX_FILES

// An open descriptor of a regular file. Opening never blocks: O_NONBLOCK
// keeps open() from waiting for a writer on a FIFO, which is then refused
// as not regular (for a regular file the flag is moot). The checks run on
// the open descriptor, so the file checked is the file read.
struct InputFile::Handle {
    explicit Handle(const std::string& filename)
        : descriptor(::open(filename.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)) {
        if (descriptor < 0) {
            throw read_error(filename, reason(errno));
        }
        struct stat status {};
        if (::fstat(descriptor, &status) != 0) {
            const int error_number = errno;
            ::close(descriptor);
            throw read_error(filename, reason(error_number));
        }
        if (!S_ISREG(status.st_mode)) {
            ::close(descriptor);
            throw read_error(filename, S_ISDIR(status.st_mode) ? reason(EISDIR) : "Not a regular file");
        }
        size = static_cast<uint64_t>(status.st_size);
    }
    ~Handle() { ::close(descriptor); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    // Up to `count` bytes from `offset` into `out`: how many were read (0 at
    // the end of the file), or -1 with errno set.
    int64_t read_at(uint8_t* out, const uint64_t count, const uint64_t offset) {
        return ::pread(descriptor, out, count, static_cast<off_t>(offset));
    }

    // The file's size now, or -1 with errno set.
    int64_t current_size() const {
        struct stat status {};
        return ::fstat(descriptor, &status) == 0 ? static_cast<int64_t>(status.st_size) : -1;
    }

    const int descriptor;
    uint64_t size = 0;
};

namespace {

// Creates or truncates `filename` and writes `bytes`: 0, or the errno value
// of the step that failed.
int write_whole_file(const std::string& filename, const std::vector<uint8_t>& bytes) {
    const int descriptor = ::open(filename.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (descriptor < 0) {
        return errno;
    }
    const uint8_t* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(descriptor, data, left);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0) {
            const int error_number = errno;
            ::close(descriptor);
            return error_number;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    return ::close(descriptor) == 0 ? 0 : errno;
}

}  // namespace

#else

namespace {

namespace fs = std::filesystem;

// The file name as a path: UTF-8 text, which is what the module receives.
fs::path native_path(const std::string& filename) { return fs::u8path(filename); }

// The C runtime's errno after a failed stream operation, or EIO when it
// left none.
int stream_error() { return errno != 0 ? errno : EIO; }

}  // namespace

// A regular file open as a stream. The kind of file is checked by name
// before opening, so that a FIFO is never opened (which would block); a
// file swapped in between is not caught here, as it is on POSIX.
struct InputFile::Handle {
    explicit Handle(const std::string& filename) {
        std::error_code error;
        const fs::file_status status = fs::status(native_path(filename), error);
        if (error) {
            throw read_error(filename, error.default_error_condition().message());
        }
        if (fs::is_directory(status)) {
            throw read_error(filename, reason(EISDIR));
        }
        if (!fs::is_regular_file(status)) {
            throw read_error(filename, "Not a regular file");
        }
        errno = 0;
        stream.open(native_path(filename), std::ios::binary | std::ios::ate);
        if (!stream) {
            throw read_error(filename, reason(stream_error()));
        }
        size = static_cast<uint64_t>(static_cast<std::streamoff>(stream.tellg()));
    }

    // The file's size now, or -1 with errno set.
    int64_t current_size() {
        stream.clear();
        errno = 0;
        if (!stream.seekg(0, std::ios::end)) {
            errno = stream_error();
            return -1;
        }
        return static_cast<int64_t>(static_cast<std::streamoff>(stream.tellg()));
    }

    // Up to `count` bytes from `offset` into `out`: how many were read (0 at
    // the end of the file), or -1 with errno set.
    int64_t read_at(uint8_t* out, const uint64_t count, const uint64_t offset) {
        const auto most = static_cast<uint64_t>(std::numeric_limits<std::streamsize>::max());
        stream.clear();
        errno = 0;
        if (!stream.seekg(static_cast<std::streamoff>(offset))) {
            errno = stream_error();
            return -1;
        }
        stream.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(std::min(count, most)));
        if (stream.bad()) {
            errno = stream_error();
            return -1;
        }
        return static_cast<int64_t>(stream.gcount());
    }

    std::ifstream stream;
    uint64_t size = 0;
};

namespace {

// Creates or truncates `filename` and writes `bytes`: 0, or the errno value
// of the step that failed.
int write_whole_file(const std::string& filename, const std::vector<uint8_t>& bytes) {
    errno = 0;
    std::ofstream stream(native_path(filename), std::ios::binary | std::ios::trunc);
    if (!stream) {
        return stream_error();
    }
    stream.write(reinterpret_cast<const char*>(bytes.data()),
                 static_cast<std::streamsize>(bytes.size()));
    stream.close();
    return stream ? 0 : stream_error();
}

}  // namespace

#endif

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
    handle_ = std::make_unique<Handle>(filename);
    size_ = handle_->size;
}

InputFile::~InputFile() = default;

void InputFile::read_prefix(uint8_t* out, const uint64_t count) const {
    uint64_t done = 0;
    while (done < count) {
        const int64_t got = handle_->read_at(out + done, count - done, done);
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
    // A file truncated while it is read can hand out zeros in place of the
    // bytes that went, which may decode to another mask; the size shrinks
    // before those bytes are zeroed, so a read that met zeros sees it here.
    const int64_t size_now = handle_->current_size();
    if (size_now < 0) {
        throw read_error(filename_, reason(errno));
    }
    if (static_cast<uint64_t>(size_now) < count) {
        throw read_error(filename_, "the file shrank while it was read");
    }
}

void write_file(const std::string& filename, const std::vector<uint8_t>& bytes) {
    if (has_null_byte(filename)) {
        throw std::invalid_argument("embedded null byte");
    }
    const int error_number = write_whole_file(filename, bytes);
    if (error_number != 0) {
        raise_os_error(error_number, filename);
    }
}

}  // namespace pyrundle
