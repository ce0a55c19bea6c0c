// The command-line scan of radiomux: picks the DAB tuner pool. Called by the
// main thread first thing at start-up; everything it does not know is left to
// the framework's option handling.
//
// The unit also carries the executable's usage and info records (the sections
// "QNX_usage" and "QNX_info" that the platform's use utility prints), so every
// program that scans its command line with it carries them too.
#pragma once

// Scans argv from optind on: "-s"/"-S" single pool, "-d"/"-D" double pool (the
// last one wins), "-restart" is only traced. Sets the configured tuner type and
// returns the type chosen, 2 (double) when no tuner option was given.
int scanCommandLine(int argc, char** argv);
