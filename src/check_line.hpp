// One line of the check (check.hpp): the verdict of a step of the start-up
// road (startup_road.hpp), its text, and what to do about it.
#pragma once

#include <string>

namespace zelvo_system_stats {

enum class Verdict { Ok, Warn, Fail, Skip };

// One step's line in the check, and on failure (or warning) what to do
// about it.
struct CheckLine {
    Verdict verdict = Verdict::Ok;
    std::string step;
    std::string text;
    std::string hint;
};

}  // namespace zelvo_system_stats
