#include "ProcessTask.h"
