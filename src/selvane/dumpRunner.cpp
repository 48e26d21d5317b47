#include "dumpRunner.h"
