#include "epochRuler.h"
