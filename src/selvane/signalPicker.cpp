#include "signalPicker.h"
