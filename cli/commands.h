// The commands of pxrepair.
#pragma once

#include <string>
#include <vector>

namespace cli {

// Describe keeps the worst result of several tables with std::max, so a graver outcome needs a
// higher number.
inline constexpr int kExitOk = 0;
inline constexpr int kExitDamage = 1;
inline constexpr int kExitUnreadable = 2;
inline constexpr int kExitUsage = 64;

int Describe(const std::vector<std::string>& args);
int Export(const std::vector<std::string>& args);
int Verify(const std::vector<std::string>& args);
int Repair(const std::vector<std::string>& args);
int Prune(const std::vector<std::string>& args);
int Restore(const std::vector<std::string>& args);
int AcceptStructure(const std::vector<std::string>& args);
int Locks(const std::vector<std::string>& args);

// Base64 of bytes, shared by describe and export (the text of dates and times is the engine's,
// engine::DateText and its neighbours in engine/format/field.h).
std::string Base64(const std::string& bytes);

}  // namespace cli
