/*
 * Hands the command line to tarnvale_start; its result is the exit status.
 */
#include "tarnvale.h"

int main(int argc, char **argv) { return tarnvale_start(argc, argv); }
