#include "spanPanel.h"
