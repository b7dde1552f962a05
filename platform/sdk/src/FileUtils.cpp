#include "sdk/FileUtils.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace SDK {

namespace {

// Closes the descriptor when the read ends, whatever the path out.
class FdGuard {
public:
    explicit FdGuard(int fd) : fd_(fd) {}
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    ~FdGuard()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int Get() const { return fd_; }

private:
    int fd_;
};

constexpr std::size_t kChunkBytes = 64 * 1024;

}  // namespace

int FileUtils::ReadFile(const std::string& path, std::string& content, std::size_t maxBytes)
{
    content.clear();
    // O_NONBLOCK keeps a FIFO placed at the path from blocking the caller.
    const FdGuard fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.Get() < 0) {
        return errno != 0 ? errno : -1;
    }
    struct stat info {};
    if (::fstat(fd.Get(), &info) != 0) {
        return errno != 0 ? errno : -1;
    }
    if (S_ISDIR(info.st_mode)) {
        return EISDIR;
    }
    if (!S_ISREG(info.st_mode)) {
        return EINVAL;  // FIFOs, sockets and devices (/dev/zero never ends) are not files to read
    }

    // /proc and /sys report a size of 0, so the size is never trusted: read
    // until end of file and stop one byte past the limit.
    std::string data;
    char buffer[kChunkBytes];
    for (;;) {
        const std::size_t left = maxBytes - data.size();
        // Asking for one byte more than the limit tells "too large" apart from "exactly full".
        const std::size_t want = left < sizeof(buffer) ? left + 1 : sizeof(buffer);
        const ssize_t got = ::read(fd.Get(), buffer, want);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno != 0 ? errno : -1;
        }
        if (got == 0) {
            break;
        }
        data.append(buffer, static_cast<std::size_t>(got));
        if (data.size() > maxBytes) {
            return EFBIG;
        }
    }
    content.swap(data);
    return 0;
}

}  // namespace SDK
