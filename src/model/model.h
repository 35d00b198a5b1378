// Every record type of the data model.
#pragma once

#include "model/account.h"
#include "model/app.h"
#include "model/business.h"
#include "model/device.h"
#include "model/ids.h"
#include "model/signing.h"
#include "model/testflight.h"
