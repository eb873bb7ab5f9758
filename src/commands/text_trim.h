// Moved to core so features below the commands trim the same way.
#pragma once

#include "core/text_trim.h"
