/*
 * Hands the command line to commands::Main and returns its exit status.
 */
#include "commands/server.hpp"

int main(int argc, char** argv) { return commands::Main(argc, argv); }
