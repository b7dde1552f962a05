/*
 * Scans the buffered stream one byte at a time and keeps its position, depth and string state
 * between calls, so an object may span several Append calls without being scanned twice. Each call
 * to Next hands out at most one object, so callers repeat it until it stops returning Object.
 */
#include "JsonObjectSplitter.h"

namespace SDK {

namespace {

bool IsJsonWhitespace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

JsonObjectSplitter::Result JsonObjectSplitter::Next(std::string& object)
{
    if (failed_ != Result::NeedMore) return failed_;
    while (scan_ < buffer_.size()) {
        const char c = buffer_[scan_];
        if (!inObject_) {
            if (IsJsonWhitespace(c)) {
                ++scan_;
                continue;
            }
            if (c != '{') return failed_ = Result::Broken;
            // The object starts the buffer: what came before was whitespace.
            buffer_.erase(0, scan_);
            scan_ = 1;
            inObject_ = true;
            depth_ = 1;
            continue;
        }
        // Checked before the byte is taken: with a limit of 10, a 10-byte object passes and an
        // eleventh byte fails.
        if (scan_ >= maxObjectBytes_) return failed_ = Result::TooLarge;
        ++scan_;
        if (inString_) {
            // The byte after a backslash is skipped unseen, so \" does not end the string.
            if (escaped_) {
                escaped_ = false;
            } else if (c == '\\') {
                escaped_ = true;
            } else if (c == '"') {
                inString_ = false;
            }
            continue;
        }
        if (c == '"') {
            inString_ = true;
        } else if (c == '{' || c == '[') {
            ++depth_;
        } else if ((c == '}' || c == ']') && --depth_ == 0) {
            object.assign(buffer_, 0, scan_);
            // Bytes after the object stay and now start the buffer, hence the scan restarts at 0.
            buffer_.erase(0, scan_);
            scan_ = 0;
            inObject_ = false;
            return Result::Object;
        }
    }
    if (!inObject_) {
        // Only whitespace so far: nothing worth keeping.
        buffer_.clear();
        scan_ = 0;
    }
    return Result::NeedMore;
}

}  // namespace SDK
