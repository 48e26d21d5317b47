#include "peekPanel.h"
