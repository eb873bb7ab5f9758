// The program's entry: everything happens in run().
#include "lib/setup.h"

int main(int argc, char** argv) { return halvo::run(argc, argv); }
