// The program's entry: everything happens in run(), with the parts outside the shell wired in.
#include "desktop_wiring.h"
#include "lib/setup.h"

int main(int argc, char** argv) { return halvo::run(argc, argv, halvo::wire_desktop_app); }
