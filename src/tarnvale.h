#pragma once

#include <csignal>

// Set by SIGTERM and SIGINT; the main loop ends at the end of the turn that sees it.
extern volatile sig_atomic_t stop_tarnvale;

// The whole life of the daemon. Returns only when a listening socket cannot be set
// up (-1); every other path ends the process with exit.
int tarnvale_start(int argc, char **argv);

// Builds the server record behind `tarnvale`: the event engine, the connection
// table and the six buffer pools, all sized from Config.max_fds. A failed
// allocation or engine set-up prints an "ERROR: " message and exits with status 1.
void server_init();

// Signal handlers: store one flag and return.
void tarnvale_stop(int);
void change_enable_debug(int);
