#pragma once
#include <string>
#include <vector>

namespace commands {

// The process entry: log, executable directory, then the command line.
int Main(int argc, char** argv);

// Runs the command line (program name first) and returns the exit status; a rejected
// command line ends the process through FatalLog.
int Run(std::vector<std::string> args);

// The `server` action: configuration, port override, database session, HTTP service.
void Server(const std::string& config_path, long long port);

// The executable directory found at start.
const std::string& ExecDir();

}  // namespace commands
