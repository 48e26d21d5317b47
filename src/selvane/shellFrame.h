#pragma once

// The program entry: logging, the connection dialog, the main window.
int shellFrame_main(int argc, char **argv);
