#include "linkSetup.h"
