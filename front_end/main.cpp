/*
 * Passes the arguments to RunMain and returns its status.
 */
#include "front_end/front_end.h"

int main(int argc, char** argv) { return qim::RunMain(argc, argv); }
