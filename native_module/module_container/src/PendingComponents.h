#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace Engine::HandleWalk {

// The components a walk has still to take: the path asked and, on top of
// what is left of it, the targets of the links met on the way. Components are
// read in place from the texts (no copy of each), empty ones and "." are
// skipped.
class PendingComponents {
public:
    // text's components come next, before everything pending so far.
    void Push(std::string text);
    // The next component; false when none is left. The view stays valid
    // until the next Push.
    bool Next(std::string_view& name);
    // True when the next component is "..".
    // Looks only within the text on top, so it may say false for a ".." that
    // follows in a text below.
    bool NextIsDotDot() const;

    // Takes the ".." that follows name (NextIsDotDot) and every "name/../"
    // right after it in the same text: the steps into a folder and out
    // again, which a walk that knows name is no link can skip at once.
    void SkipInAndOut(std::string_view name);

private:
    struct Cursor {
        std::string text;
        std::size_t position = 0;
    };
    // The next component of cursor from position: its start and length;
    // length 0 when the cursor has none left.
    static std::size_t Find(const Cursor& cursor, std::size_t& start);

    std::vector<Cursor> cursors_;
};

}  // namespace Engine::HandleWalk
