/*
 * Splits, trims, lower-cases, compares and parses strings byte by byte, writing changed text and
 * results into the caller's arguments.
 */
#include "sdk/StrUtils.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <system_error>

namespace SDK {

void StrUtils::Split(const std::string& text, const std::string& separator, std::vector<std::string>& pieces)
{
    pieces.clear();
    if (text.empty()) {
        return;
    }
    if (separator.empty()) {
        pieces.push_back(text);
        return;
    }
    // Empty pieces are kept: "a,,b," split at "," gives "a", "", "b" and "".
    std::string::size_type start = 0;
    for (;;) {
        const std::string::size_type found = text.find(separator, start);
        if (found == std::string::npos) {
            pieces.push_back(text.substr(start));
            return;
        }
        pieces.push_back(text.substr(start, found - start));
        start = found + separator.size();
    }
}

void StrUtils::EasySplit(const std::string& text, const std::string& separator, std::vector<std::string>& pieces)
{
    Split(text, separator, pieces);
    pieces.erase(std::remove_if(pieces.begin(), pieces.end(), [](const std::string& piece) { return piece.empty(); }),
                 pieces.end());
}

void StrUtils::Trim(std::string& text)
{
    // The cast matters: isspace is undefined for negative char values, which bytes above 127 can
    // be.
    const auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    const auto first = std::find_if_not(text.begin(), text.end(), isSpace);
    // The backward search stops at first, so a text of spaces alone gives last == first and ends
    // up empty.
    const auto last = std::find_if_not(text.rbegin(), std::string::reverse_iterator(first), isSpace).base();
    text.assign(first, last);
}

void StrUtils::MakeLower(std::string& text)
{
    // Changes ASCII letters only, whatever the locale, so the bytes of UTF-8 sequences stay
    // intact.
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
}

bool StrUtils::StartWith(const std::string& text, const std::string& prefix)
{
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool StrUtils::EndWith(const std::string& text, const std::string& suffix)
{
    // The size check must come first, or the subtraction would wrap for a suffix longer than text.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool StrUtils::ParseWholeNumber(const std::string& text, unsigned long long min, unsigned long long max,
                                unsigned long long& value)
{
    std::string digits = text;
    Trim(digits);
    if (digits.empty()) {
        return false;
    }
    unsigned long long parsed = 0;
    const char* const end = digits.data() + digits.size();
    const auto result = std::from_chars(digits.data(), end, parsed);
    // Overflow sets ec, and "12x" leaves ptr before end; both fail, as does a sign, which
    // from_chars does not accept for unsigned types. On failure value stays untouched.
    if (result.ec != std::errc() || result.ptr != end || parsed < min || parsed > max) {
        return false;
    }
    value = parsed;
    return true;
}

}  // namespace SDK
