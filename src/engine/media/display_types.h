#pragma once
#include "engine/core/display_types.h"
