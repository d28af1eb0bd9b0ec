// corvel: renders image files and frame sequences through the effect's entry points.
#include "corvel/cli/command.h"

int main(int argc, char** argv) { return corvel::cli::corvelMain(argc, argv); }
