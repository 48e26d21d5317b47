#include "csvDump.h"
