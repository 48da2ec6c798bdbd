/*
 * Offers the arguments to the subcommands first; a negative status starts the daemon.
 */
#include "rookwatchd/daemon.h"
#include "ruletools/commands.h"

int main(int argc, char** argv) {
  const int status = rookwatchd::tools::run_subcommand(argc, argv);
  if (status >= 0) return status;
  return rookwatchd::run_daemon(argc, argv);
}
