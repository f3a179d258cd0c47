#pragma once

// All the small helpers at once. Headers include the one they need:
// qmStringUtils.h, qmByteUtils.h or qmSystemError.h.

#include "text/qmByteUtils.h"
#include "text/qmStringUtils.h"
#include "text/qmSystemError.h"
