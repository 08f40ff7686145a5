/*
 * Hands the arguments to dak::run, whose result is the exit status.
 */
#include "dak/app/run.hpp"

int main(int argc, char** argv) { return dak::run(argc, argv); }
