// Reading whole family files.
#pragma once

#include <string>

#include "engine/coding.h"
#include "engine/status.h"

namespace engine {

// The whole file; NotFound when it does not exist, IOError when it cannot be read.
Status ReadWholeFile(const std::string& path, Bytes& out);

}  // namespace engine
