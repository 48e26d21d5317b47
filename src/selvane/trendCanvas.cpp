#include "trendCanvas.h"
