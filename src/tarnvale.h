#pragma once

#include <csignal>

// Set by SIGTERM and SIGINT; the main loop ends at the end of the turn that sees it.
extern volatile sig_atomic_t stop_tarnvale;

// The whole life of the daemon. Returns only when a listening socket cannot be set
// up (-1); every other path ends the process with exit.
int tarnvale_start(int argc, char **argv);

// Signal handlers: store one flag and return.
void tarnvale_stop(int);
void change_enable_debug(int);
