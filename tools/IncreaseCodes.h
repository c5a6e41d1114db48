// The code-increase tool: adds 1000 to every field of a table's first record. A table that does
// not verify clean is refused (repair it first); what stands is kept in a recovery folder first.
#pragma once

#include <cstdint>
#include <string>

namespace tools {

inline constexpr int32_t kIncrement = 1000;
void IncreaseCodes(const std::string& fileName);

}  // namespace tools
