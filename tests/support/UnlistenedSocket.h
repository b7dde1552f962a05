#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace TestSupport {

// A socket path in a folder that does not exist: connects fail at once,
// without waiting for any deadline.
constexpr const char* kMissingSocket = "/tmp/cm-test-no-such-dir/docker.sock";

// A Unix socket file with nobody listening on it: connects are refused.
class UnlistenedSocket {
public:
    UnlistenedSocket()
    {
        char templ[] = "/tmp/cm-unlistened-XXXXXX";
        dir_ = mkdtemp(templ);
        path_ = dir_ + "/docker.sock";
        fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
        EXPECT_EQ(0, bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    }
    ~UnlistenedSocket()
    {
        close(fd_);
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    const std::string& Path() const { return path_; }

private:
    std::string dir_;
    std::string path_;
    int fd_ = -1;
};

}  // namespace TestSupport
