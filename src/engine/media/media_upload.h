#pragma once
#include "engine/core/spooled_form.h"
