#include "os/platform.h"
