#include "process_collect/ProcsMessage.h"
