#include "DockerExchange.h"

#include <sstream>

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/StreamSocket.h>

#include "ChunkedDecoder.h"

namespace SDK {

namespace {

constexpr std::size_t kReadBlock = 16 * 1024;

// The numeric status of a response. HTTPResponse keeps any three digits the
// peer sent in an enumeration whose range ends at 511, so reading it back
// through getStatus() is undefined for a status such as 800; the status line
// POCO writes out carries the number as sent.
int StatusCode(const Poco::Net::HTTPResponse& response)
{
    std::ostringstream line;
    response.write(line);
    const std::string text = line.str();
    const std::size_t space = text.find(' ');
    if (space == std::string::npos || space + 4 > text.size()) return -1;
    int code = 0;
    for (std::size_t i = space + 1; i < space + 4; ++i) {
        if (text[i] < '0' || text[i] > '9') return -1;
        code = code * 10 + (text[i] - '0');
    }
    return code;
}

// Statuses that never carry a body.
bool HasNoBody(int status)
{
    return (status >= 100 && status < 200) || status == 204 || status == 304;
}

}  // namespace

// The library's session, with its buffered raw reads made reachable: the
// bytes after the headers are read here instead of through the library's
// body streams.
class DockerExchange::Session : public Poco::Net::HTTPClientSession {
public:
    explicit Session(const Poco::Net::StreamSocket& socket) : Poco::Net::HTTPClientSession(socket) {}
    int ReadRaw(char* buffer, int size) { return read(buffer, size); }
};

DockerExchange::DockerExchange(const std::string& socketPath, Clock::time_point deadline, const StopSignal* stop)
    : socketPath_(socketPath), socket_(new DockerDeadlineSocket(deadline, stop))
{
}

DockerExchange::~DockerExchange() = default;

std::string DockerExchange::TooLarge(std::size_t maxBytes)
{
    return "response larger than " + std::to_string(maxBytes) + " bytes";
}

void DockerExchange::Open(const std::string& target)
{
    socket_->ConnectUnix(socketPath_);
    socket_->duplicate();
    Poco::Net::StreamSocket socket(socket_.get());  // takes over the reference just added
    session_.reset(new Session(socket));
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, target, Poco::Net::HTTPMessage::HTTP_1_1);
    request.setHost("localhost");
    request.setKeepAlive(false);
    request.set("Accept", "application/json");
    session_->sendRequest(request);
    session_->receiveResponse(response_);
    status_ = StatusCode(response_);
}

bool DockerExchange::Chunked() const
{
    return response_.getChunkedTransferEncoding();
}

int DockerExchange::ReadRaw(char* buffer, int size)
{
    return session_ ? session_->ReadRaw(buffer, size) : 0;
}

bool DockerExchange::ReadBody(std::string& body, std::size_t maxBytes, std::string& reason)
{
    body.clear();
    if (HasNoBody(status_)) return true;
    // With chunked framing the length header has no meaning; the chunks
    // themselves tell where the body ends.
    if (Chunked()) return ReadChunked(body, maxBytes, reason);
    if (!response_.hasContentLength()) return ReadToClose(body, maxBytes, reason);
    const auto announced = response_.getContentLength64();
    if (announced < 0 || static_cast<std::uint64_t>(announced) > maxBytes) {
        reason = TooLarge(maxBytes);
        return false;
    }
    return ReadSized(body, static_cast<std::size_t>(announced), reason);
}

bool DockerExchange::ReadSized(std::string& body, std::size_t announced, std::string& reason)
{
    // Straight into a string of that size.
    body.resize(announced);
    std::size_t got = 0;
    while (got < announced) {
        const std::size_t want = std::min(announced - got, kReadBlock * 4);
        const int n = ReadRaw(&body[got], static_cast<int>(want));
        if (n <= 0) {
            body.resize(got);
            reason =
                "body ended after " + std::to_string(got) + " of " + std::to_string(announced) + " announced bytes";
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

bool DockerExchange::ReadChunked(std::string& body, std::size_t maxBytes, std::string& reason)
{
    ChunkedDecoder decoder;
    char buffer[kReadBlock];
    for (;;) {
        const int n = ReadRaw(buffer, sizeof(buffer));
        if (n <= 0) {
            reason = "chunked body ended before its last chunk";
            return false;
        }
        std::size_t used = 0;
        const ChunkedDecoder::Result result = decoder.Feed(buffer, static_cast<std::size_t>(n), body, used);
        if (result == ChunkedDecoder::Result::Broken) {
            reason = "broken chunked body: " + decoder.Error();
            return false;
        }
        if (body.size() > maxBytes) {
            reason = TooLarge(maxBytes);
            return false;
        }
        if (result == ChunkedDecoder::Result::Done) return true;
    }
}

bool DockerExchange::ReadToClose(std::string& body, std::size_t maxBytes, std::string& reason)
{
    char buffer[kReadBlock];
    for (;;) {
        const int n = ReadRaw(buffer, sizeof(buffer));
        if (n <= 0) return true;
        if (body.size() + static_cast<std::size_t>(n) > maxBytes) {
            reason = TooLarge(maxBytes);
            return false;
        }
        body.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace SDK
