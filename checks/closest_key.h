#pragma once
// The closest-key logic lives in common/ (the configuration file uses it too); this name stays
// for the record reviews that include it from here.

#include "common/closest_key.h"
