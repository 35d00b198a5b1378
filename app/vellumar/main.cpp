#include "cli/cli.h"

int main(int argc, char** argv) { return vellumar::cli::main(argc, argv); }
