/*
 * Starts the program; the runner parses arguments, opens the window and ends the process.
 */
#include "gui/window_runner.hpp"

int main(int argc, char** argv) { return kestrove::run_main(argc, argv); }
