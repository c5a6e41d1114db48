// Text in a table's code page to and from UTF-8, through iconv.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace engine {

// iconv name of a code page number ("CP949"); "" when we do not know it.
std::string CodePageName(int codePage);
bool IsSupportedCodePage(int codePage);

// Decodes raw bytes to UTF-8. A byte that does not decode becomes U+FFFD and counts in
// *undecodable (when given); nothing is dropped.
std::string ToUtf8(std::string_view raw, int codePage, size_t* undecodable = nullptr);
// Encodes UTF-8 into the code page; false when a character has no form there.
bool FromUtf8(std::string_view utf8, int codePage, std::string& out);

}  // namespace engine
