// The project-file reader: any text must give a record or a clean error,
// with bounded nesting and in time proportional to its size.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cli/config.h"
#include "cli/yaml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > vellumar::cli::kMaxProjectFileBytes) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto [cfg, err] = vellumar::cli::parseProjectText("vellumar.yaml", text);
  (void)err;
  (void)vellumar::json::Marshal(cfg);
  if (auto tree = vellumar::cli::parseYAMLTree(text); tree.ok()) (void)vellumar::cli::flattenYAMLTree(*tree);
  return 0;
}
