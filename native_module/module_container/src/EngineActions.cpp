/*
 * Looks the action up in a small fixed table by exact, case-sensitive comparison, so "died" gives
 * "die" but "Died" passes through unchanged.
 */
#include "EngineActions.h"

namespace Engine::EngineActions {

std::string Canonical(const std::string& action)
{
    static const struct {
        const char* spelling;
        const char* canonical;
    } kSpellings[] = {{"died", "die"}, {"remove", "destroy"}};
    for (const auto& entry : kSpellings) {
        if (action == entry.spelling) {
            return entry.canonical;
        }
    }
    return action;
}

}  // namespace Engine::EngineActions
