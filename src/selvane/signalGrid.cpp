#include "signalGrid.h"
