#include "framework/Message.h"
