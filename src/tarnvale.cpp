// Start-up is not built yet: print the version and usage.
#include "tarnvale.h"

#include <cstdio>
#include <cstdlib>

volatile sig_atomic_t stop_tarnvale = 0;

int tarnvale_start(int, char **)
{
    printf("tarnvale: Version 4.5.5\n");
    exit(1);
}

void tarnvale_stop(int) { stop_tarnvale = 1; }
void change_enable_debug(int) {}
