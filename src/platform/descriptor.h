// The owner of one descriptor of the file system (a file, a directory or a
// path-only descriptor): closed when it goes out of scope.
#pragma once

namespace platform {

inline constexpr int NO_FILE = -1;

// Owns one descriptor (file, directory or path-only) and closes it.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept
    {
        if (this != &other) {
            close();
            fd_ = other.release();
        }
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { close(); }

    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] bool valid() const { return fd_ != NO_FILE; }
    [[nodiscard]] int release()
    {
        const int fd = fd_;
        fd_ = NO_FILE;
        return fd;
    }
    // The one call of each side: close(2), CloseHandle (descriptor.cpp,
    // win32/descriptor_win32.cpp).
    void close();

private:
    int fd_ = NO_FILE;
};

} // namespace platform
