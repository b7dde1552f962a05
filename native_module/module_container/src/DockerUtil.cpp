#include "DockerUtil.h"
