// The commands of pxrepair.
#pragma once

#include <string>
#include <vector>

namespace cli {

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

// Formats of values shared by describe and export.
std::string FormatDate(int64_t days);
std::string FormatTime(int64_t ms);
std::string FormatTimestamp(double ms);
std::string Base64(const std::string& bytes);

}  // namespace cli
