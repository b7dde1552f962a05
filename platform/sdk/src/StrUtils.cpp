#include "sdk/StrUtils.h"
