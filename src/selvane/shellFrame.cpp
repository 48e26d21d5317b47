#include "shellFrame.h"

#include <cstdio>

int shellFrame_main(int, char **) {
    std::fprintf(stderr, "selvane: the main window is not built yet\n");
    return 1;
}
