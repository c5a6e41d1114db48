// Shared by the fuzz targets: a family of table files packed into one input, and a folder in
// memory (/dev/shm where there is one) to lay such a family out in for the code that reads files.
//
// Pack layout, repeated to the end of the input: u8 member kind, u32 length (little-endian),
// that many bytes. An entry cut short by the end of the input takes what is there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace pxfuzz {

// Member kinds and the file names they are written under (table stem "F").
enum Member : uint8_t { kDb = 0, kPx = 1, kMb = 2, kXg0 = 3, kYg0 = 4, kVal = 5, kMemberCount = 6 };
const char* MemberName(uint8_t kind);

using Pack = std::vector<std::pair<uint8_t, std::vector<uint8_t>>>;
Pack Unpack(const uint8_t* data, size_t size);
std::vector<uint8_t> PackBytes(const Pack& pack);

// A folder of this process's own, emptied on each call; the family's files written into it.
// Returns the .DB's path.
std::string LayOut(const Pack& pack);

}  // namespace pxfuzz
