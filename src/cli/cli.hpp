// The process entry: command line, mode dispatcher and the server-mode front.
#pragma once

namespace kestro {

// Runs the program with the process's arguments and returns its exit code.
int run_process(int argc, char** argv);

}  // namespace kestro
