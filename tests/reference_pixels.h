#pragma once
// Everything that was here moved to tests/format_cases.h.
#include "tests/format_cases.h"
