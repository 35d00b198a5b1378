// What the delivery families offer the others: stored files by id and
// their inspection through the engine's cache (files.cpp, file_inspect.cpp).
// No handler lives here.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "inspect/inspect.h"
#include "model/device.h"

namespace vellumar::engine {

class EngineContext;

// A copy of the file record with exactly this id.
std::optional<model::FileRecord> fileByID(EngineContext& eng, const std::string& id);
// Through the inspection cache; the result is shared and read-only.
base::Result<std::shared_ptr<const inspect::Result>> inspectRecord(EngineContext& eng, const model::FileRecord& rec,
                                                                   std::string_view password);

}  // namespace vellumar::engine
