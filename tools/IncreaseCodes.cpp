#include "tools/IncreaseCodes.h"

#include "rtl/exceptions.h"

namespace tools {

void IncreaseCodes(const std::string& fileName) {
  throw rtl::Exception("The code-increase tool cannot open " + fileName + " yet");
}

}  // namespace tools
