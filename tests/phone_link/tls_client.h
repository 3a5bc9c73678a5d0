#pragma once
// The phone stand-in now lives with the other test helpers.
#include "tests/support/fake_phone.h"
