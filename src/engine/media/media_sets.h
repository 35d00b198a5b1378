#pragma once
#include "engine/apps/media_sets.h"
