// A minimal program that scans its command line like radiomux does: its exit
// status is the tuner type chosen. It is linked with section garbage
// collection, so it shows that the usage and info records reach every program
// that uses the scan, however it is linked.
#include "app/core/scanCommandLine.h"

int main(int argc, char** argv)
{
    return scanCommandLine(argc, argv);
}
