// A file above the engine that reaches past its face: the check of the face must name the
// second include (the first is of the face).
#include <engine/storage/lock_native.h>

#include "engine/table.h"
