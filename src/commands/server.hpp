#pragma once
#include <string>
#include <vector>

namespace commands {

// The process entry: log, executable directory, then the command line.
int Main(int argc, char** argv);

// Runs the command line (program name first) and returns the exit status; a rejected
// command line ends the process through FatalLog. exec_dir: the executable's directory,
// where the installer writes the configuration.
int Run(const std::string& exec_dir, std::vector<std::string> args);

// The `server` action: configuration, port override, the process-wide services with the
// database session (or the installer's token), then the HTTP service. Returns the exit
// status: 0 after a stop, 1 when listening failed.
int Server(const std::string& exec_dir, const std::string& config_path, long long port);

}  // namespace commands
