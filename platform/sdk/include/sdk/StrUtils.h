#pragma once

#include <string>
#include <vector>

namespace SDK {

class StrUtils {
public:
    // Replaces pieces with the texts between separators, in order, empty
    // pieces included ("a::b" gives "a", "", "b"); an empty text gives no
    // pieces. An empty separator gives the whole text as one piece.
    static void Split(const std::string& text, const std::string& separator, std::vector<std::string>& pieces);
    // As Split, but empty pieces are left out.
    static void EasySplit(const std::string& text, const std::string& separator, std::vector<std::string>& pieces);
    // In place: strips leading and trailing white space (isspace).
    static void Trim(std::string& text);
    // In place: ASCII letters to lower case; other bytes unchanged.
    static void MakeLower(std::string& text);
    static bool StartWith(const std::string& text, const std::string& prefix);
    // The text as a whole number from min to max, both included: decimal
    // digits alone, white space (isspace) around them allowed; no sign, no
    // base prefix, no exponent, no separators. False, value untouched, for
    // anything else (empty, "0x100", "1e3", "-0", "12abc", beyond max).
    static bool ParseWholeNumber(const std::string& text, unsigned long long min, unsigned long long max,
                                 unsigned long long& value);
    static bool EndWith(const std::string& text, const std::string& suffix);
};

}  // namespace SDK
