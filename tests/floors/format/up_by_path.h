// A file of the format floor that reaches a floor above it by a path of its own, beside it and up
// out of its folder: the floors' check must refuse it as it refuses "engine/salvage/guess.h".
#pragma once
#include "../salvage/guess.h"
