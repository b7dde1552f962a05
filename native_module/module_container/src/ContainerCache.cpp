#include "ContainerCache.h"
