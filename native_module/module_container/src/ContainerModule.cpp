#include "ContainerModule.h"
