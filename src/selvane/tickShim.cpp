#include "tickShim.h"
