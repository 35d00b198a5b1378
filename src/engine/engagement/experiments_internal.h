// Experiment rules shared by the experiment handlers and their tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apple/asc.h"

namespace vellumar::engine {

inline constexpr std::string_view kExperimentNotFound = "experiment not found";

// The App Store version the older form of an experiment's creation binds
// to: the first still being prepared or rejected, else the first listed,
// else none ("").
std::string experimentVersionChoice(const std::vector<apple::ASCResource>& versions);
// The started flag an update sends for a state word: true for RUNNING and
// IN_PROGRESS, false for STOPPED (any case, blanks around), else none.
std::optional<bool> experimentStarted(std::string_view state);

}  // namespace vellumar::engine
