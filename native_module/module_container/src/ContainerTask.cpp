#include "ContainerTask.h"
