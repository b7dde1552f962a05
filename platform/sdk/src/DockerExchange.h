#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <Poco/AutoPtr.h>
#include <Poco/Net/HTTPResponse.h>

#include "DockerDeadlineSocket.h"

namespace SDK {

class StopSignal;

// One HTTP/1.1 GET to the engine over a fresh Unix-socket connection: the
// library's session writes the request and parses the status line and headers;
// the body is read here by its own framing (length, chunked or up to the
// close), so that a body cut short or framed wrongly is a failure and not a
// shorter answer. Every step ends at the deadline, and with a stop signal
// when that is raised.
class DockerExchange {
public:
    using Clock = std::chrono::steady_clock;

    DockerExchange(const std::string& socketPath, Clock::time_point deadline, const StopSignal* stop = nullptr);
    ~DockerExchange();
    DockerExchange(const DockerExchange&) = delete;
    DockerExchange& operator=(const DockerExchange&) = delete;

    // Connects, sends "GET target" and reads the status line and headers.
    // Throws the library's exceptions: TimeoutException at the deadline,
    // NoMessageException when the engine closed without answering, socket
    // exceptions when it cannot be reached.
    void Open(const std::string& target);

    // The status as sent (the library keeps only the statuses it names
    // reliably); -1 before Open succeeded or when unreadable.
    int Status() const { return status_; }
    // True when the body is chunked.
    bool Chunked() const;

    // Reads the whole body within maxBytes. False with a reason when the
    // body is cut short, framed wrongly or too large; throws like Open on
    // transport failures and at the deadline.
    bool ReadBody(std::string& body, std::size_t maxBytes, std::string& reason);
    // Up to size raw bytes of the body as they arrive (chunk framing
    // included); 0 once the engine closed the connection. Throws like Open.
    int ReadRaw(char* buffer, int size);

    // Lifts the deadline: from now on only data, an error or the stop ends a wait.
    void ClearDeadline() { socket_->ClearDeadline(); }

    bool DeadlineHit() const { return socket_->DeadlineHit(); }
    bool Connected() const { return socket_->Connected(); }
    bool Stopped() const { return socket_->Stopped(); }

    // A reason text for a body larger than maxBytes.
    static std::string TooLarge(std::size_t maxBytes);

private:
    class Session;

    bool ReadChunked(std::string& body, std::size_t maxBytes, std::string& reason);
    bool ReadSized(std::string& body, std::size_t announced, std::string& reason);
    bool ReadToClose(std::string& body, std::size_t maxBytes, std::string& reason);

    std::string socketPath_;
    Poco::AutoPtr<DockerDeadlineSocket> socket_;
    std::unique_ptr<Session> session_;
    Poco::Net::HTTPResponse response_;
    int status_ = -1;
};

}  // namespace SDK
