#pragma once
// The signals an operator's tools send. SIGTERM, SIGINT and SIGQUIT stop the service
// gracefully (the server watches those); SIGHUP and SIGUSR1 reopen the log, as logrotate's
// postrotate asks; every other signal whose default action would end the process is ignored,
// so that a stray one never cuts the streams under way.
namespace commands {

// Takes the reopen and ignored signals out of the default action for the whole process, on
// a thread of their own. Called before any other thread starts, so that every thread
// inherits the mask.
void HandleOperatorSignals();

}  // namespace commands
