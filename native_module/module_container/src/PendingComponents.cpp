#include "PendingComponents.h"

#include <utility>

namespace Engine::HandleWalk {

void PendingComponents::Push(std::string text)
{
    cursors_.push_back(Cursor{std::move(text), 0});
}

std::size_t PendingComponents::Find(const Cursor& cursor, std::size_t& start)
{
    const std::string& text = cursor.text;
    std::size_t position = cursor.position;
    while (position < text.size()) {
        std::size_t end = text.find('/', position);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::size_t length = end - position;
        if (length > 0 && !(length == 1 && text[position] == '.')) {
            start = position;
            return length;
        }
        position = end + 1;
    }
    start = text.size();
    return 0;
}

bool PendingComponents::Next(std::string_view& name)
{
    while (!cursors_.empty()) {
        Cursor& cursor = cursors_.back();
        std::size_t start = 0;
        const std::size_t length = Find(cursor, start);
        if (length > 0) {
            name = std::string_view(cursor.text).substr(start, length);
            cursor.position = start + length + 1;
            return true;
        }
        cursors_.pop_back();
    }
    return false;
}

bool PendingComponents::NextIsDotDot() const
{
    if (cursors_.empty()) {
        return false;
    }
    std::size_t start = 0;
    const std::size_t length = Find(cursors_.back(), start);
    return length == 2 && cursors_.back().text.compare(start, 2, "..") == 0;
}

void PendingComponents::SkipInAndOut(std::string_view name)
{
    std::string_view dotDot;
    if (!NextIsDotDot() || !Next(dotDot) || cursors_.empty()) {
        return;
    }
    // name may lie in the text itself: it is compared before it moves.
    const std::string pair = std::string(name) + "/../";
    Cursor& cursor = cursors_.back();
    // Next may have left the cursor at the end of its text (or past it, when
    // the ".." ended it): nothing more to skip there.
    while (cursor.position < cursor.text.size() && cursor.text.compare(cursor.position, pair.size(), pair) == 0) {
        cursor.position += pair.size();
    }
}

}  // namespace Engine::HandleWalk
