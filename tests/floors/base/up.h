// A file of the lowest floor that includes one above it: the floors' check must refuse it.
#pragma once
#include "engine/format/header.h"
