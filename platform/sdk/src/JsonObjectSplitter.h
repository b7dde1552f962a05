#pragma once

#include <cstddef>
#include <string>

namespace SDK {

// Cuts a byte stream of JSON objects written one after another (whitespace
// between them, as the engine writes its events) into the text of each
// object. Object boundaries are found by counting brackets outside strings,
// never by where the transport happened to split the bytes; whether a text is
// valid JSON is for the parser to say.
class JsonObjectSplitter {
public:
    enum class Result {
        NeedMore,  // no complete object yet
        Object,    // one object's text was handed out
        Broken,    // a byte that cannot start an object came between objects
        TooLarge,  // the object being read is longer than the limit
    };

    explicit JsonObjectSplitter(std::size_t maxObjectBytes) : maxObjectBytes_(maxObjectBytes) {}

    // Appends bytes of the stream.
    void Append(const char* data, std::size_t size) { buffer_.append(data, size); }
    // The next complete object's text into object. Broken and TooLarge stay
    // the answer from then on.
    Result Next(std::string& object);

    // Bytes held: the object being read and what follows it.
    std::size_t Buffered() const { return buffer_.size(); }

private:
    std::string buffer_;
    std::size_t maxObjectBytes_;
    std::size_t scan_ = 0;   // next byte of buffer_ to look at
    bool inObject_ = false;  // an object began at buffer_[0]
    bool inString_ = false;
    bool escaped_ = false;
    std::size_t depth_ = 0;
    Result failed_ = Result::NeedMore;
};

}  // namespace SDK
