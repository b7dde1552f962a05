/*
 * Decodes a chunked body with a state machine that looks at framing byte by byte and copies chunk
 * data in blocks. All progress lives in the members, so input may be cut at any byte, even between
 * a CR and its LF, and the next Feed resumes there. Size digits build remaining_, EndSizeLine
 * picks data or trailer, and the end of each chunk's data leads back to the digits. Done and
 * Broken are final: no method resets the object, so each body needs its own.
 */
#include "ChunkedDecoder.h"

#include <algorithm>

namespace SDK {

namespace {

int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

ChunkedDecoder::Result ChunkedDecoder::Fail(const char* why)
{
    state_ = State::Broken;
    error_ = why;
    return Result::Broken;
}

void ChunkedDecoder::EndSizeLine()
{
    lineBytes_ = 0;
    digits_ = 0;
    inExtension_ = false;
    // remaining_ still holds the size just read; zero marks the last chunk.
    state_ = remaining_ == 0 ? State::TrailerStart : State::Data;
}

ChunkedDecoder::Result ChunkedDecoder::Feed(const char* data, std::size_t size, std::string& body, std::size_t& used)
{
    used = 0;
    if (state_ == State::Done) return Result::Done;
    if (state_ == State::Broken) return Result::Broken;
    std::size_t i = 0;
    while (i < size) {
        const char c = data[i];
        switch (state_) {
        case State::SizeDigits: {
            const int value = HexValue(c);
            if (value >= 0) {
                // Checked before the multiplication, leading zeros included, so a 64-bit
                // remaining_ cannot overflow. It is zero at each chunk's first digit because Data
                // drained it: "1a" gives 1, then 1 * 16 + 10 = 26.
                if (++digits_ > kMaxSizeDigits) return Fail("chunk size too large");
                remaining_ = remaining_ * 16 + static_cast<std::size_t>(value);
                ++i;
                continue;
            }
            // Without this check an empty size line would read as size zero and end the body
            // early.
            if (digits_ == 0) return Fail("bad chunk-size line");
            state_ = State::SizeRest;
            continue;  // the same byte, seen as the rest of the line
        }
        case State::SizeRest:
            // Blanks, then the line end or an extension (";name=value", ignored).
            if (++lineBytes_ > kMaxLineBytes) return Fail("chunk-size line too long");
            if (c == '\n') {
                EndSizeLine();
            } else if (c == '\r') {
                state_ = State::SizeLf;
            } else if (c == ';') {
                inExtension_ = true;
            } else if (c != ' ' && c != '\t' && (!inExtension_ || static_cast<unsigned char>(c) < 0x20 || c == 0x7F)) {
                // Outside an extension any other byte fails; inside one only control bytes do. The
                // cast keeps bytes from 0x80 up from comparing as negative where char is signed.
                return Fail("bad chunk-size line");
            }
            ++i;
            continue;
        case State::SizeLf:
            if (c != '\n') return Fail("bad chunk-size line");
            EndSizeLine();
            ++i;
            continue;
        case State::Data: {
            // A chunk may span several calls, so only what has arrived is taken.
            const std::size_t take = std::min(remaining_, size - i);
            body.append(data + i, take);
            remaining_ -= take;
            i += take;
            if (remaining_ == 0) state_ = State::DataEnd;
            continue;
        }
        case State::DataEnd:
            if (c == '\r') {
                state_ = State::DataLf;
            } else if (c == '\n') {
                state_ = State::SizeDigits;
            } else {
                return Fail("chunk data longer than its size");
            }
            ++i;
            continue;
        case State::DataLf:
            if (c != '\n') return Fail("chunk data longer than its size");
            state_ = State::SizeDigits;
            ++i;
            continue;
        case State::TrailerStart:
        case State::TrailerLine:
            // Counts the whole trailer, not one line, so many short lines are bounded too.
            if (++trailerBytes_ > kMaxTrailerBytes) return Fail("chunked trailer too long");
            if (state_ == State::TrailerStart && c == '\r') {
                state_ = State::TrailerEndLf;
            } else if (c == '\n') {
                if (state_ == State::TrailerStart) {
                    state_ = State::Done;
                    // Counts this LF as part of the body.
                    used = i + 1;
                    return Result::Done;
                }
                state_ = State::TrailerStart;
            } else {
                state_ = State::TrailerLine;
            }
            ++i;
            continue;
        case State::TrailerEndLf:
            if (c != '\n') return Fail("bad end of the chunked body");
            state_ = State::Done;
            used = i + 1;
            return Result::Done;
        case State::Done:
        case State::Broken:
            break;
        }
    }
    used = size;
    return Result::NeedMore;
}

}  // namespace SDK
