// What each back end of the component library gives the shared code (not part of the interface).
#pragma once

#include "vcl/dialogs.h"

namespace vcl {

// The back end's own dialog seam: Qt's dialogs, or the Windows API's.
DialogSeam& PlatformDialogs();

}  // namespace vcl
