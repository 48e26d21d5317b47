#include "feedScheduler.h"
