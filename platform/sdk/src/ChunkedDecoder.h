#pragma once

#include <cstddef>
#include <string>

namespace SDK {

// Incremental decoder of the chunked transfer coding (RFC 9112, 7.1): fed the
// raw bytes of a body as they arrive, it appends the data of each chunk and
// tells when the last chunk (and its trailer) has come, or that the framing is
// broken. The HTTP library's own chunked stream ends silently on a bad size
// line or a body cut short, which would pass a truncated answer as a whole one.
class ChunkedDecoder {
public:
    enum class Result {
        NeedMore,  // all bytes taken; the body goes on
        Done,      // the last chunk and its trailer have come
        Broken,    // the framing is not chunked coding; Error() says why
    };

    // Decodes size bytes, appending chunk data to body. After Done, used is
    // the count of bytes that belonged to the body (the rest follows it);
    // otherwise it is size. Once Done or Broken, later calls change nothing.
    Result Feed(const char* data, std::size_t size, std::string& body, std::size_t& used);

    // True once the last chunk has come.
    bool Done() const { return state_ == State::Done; }
    // Why the framing is broken (empty while it is not).
    const std::string& Error() const { return error_; }

    // Limits of the framing lines, far above what any server sends.
    static constexpr std::size_t kMaxSizeDigits = 15;   // below 2^60 bytes
    static constexpr std::size_t kMaxLineBytes = 4096;  // a size line with extensions, a trailer line
    static constexpr std::size_t kMaxTrailerBytes = 64 * 1024;

private:
    enum class State {
        SizeDigits,    // hex digits of a chunk size
        SizeRest,      // blanks or an extension before the line end
        SizeLf,        // the LF after a CR that ended a size line
        Data,          // chunk data
        DataEnd,       // CR LF after chunk data
        DataLf,        // the LF after that CR
        TrailerStart,  // the start of a trailer line (an empty one ends the body)
        TrailerLine,   // inside a trailer field
        TrailerEndLf,  // the LF of the empty line that ends the body
        Done,
        Broken,
    };

    Result Fail(const char* why);
    // Ends a size line: the data of a chunk follows, or the trailer after the last.
    void EndSizeLine();

    State state_ = State::SizeDigits;
    std::size_t digits_ = 0;
    std::size_t remaining_ = 0;  // size of the chunk (while digits come), then data left
    std::size_t lineBytes_ = 0;  // bytes of the current framing line
    std::size_t trailerBytes_ = 0;
    bool inExtension_ = false;
    std::string error_;
};

}  // namespace SDK
