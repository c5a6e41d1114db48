// A header of the salvage floor, and one that reaches down by a path of its own (to format, below
// it) and one beside it: both are sound, and the floors' check must let them pass.
#pragma once
#include "../format/up_by_path.h"
#include "beside.h"
