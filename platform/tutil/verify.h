// The library's part of a verification (the checks are the engine's: engine/check/verify.h):
// its findings written as a side table.
#pragma once

#include <string>

#include "engine/base/status.h"
#include "engine/check/verify.h"
#include "engine/storage/fsys.h"

namespace tutil {

// The findings as the side table VERIFY.DB (code, severity, file, block, offset, message) at
// `path`, in the table's code page, its files taking `like`'s owner, group and mode.
engine::Status WriteVerificationTable(const std::string& path, const engine::Verification& v,
                                      const engine::FileAttributes* like);

}  // namespace tutil
