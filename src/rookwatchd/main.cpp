/*
 * Passes the command line to run_daemon and returns its exit status.
 */
#include "rookwatchd/daemon.h"

int main(int argc, char** argv) { return rookwatchd::run_daemon(argc, argv); }
