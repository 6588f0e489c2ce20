// core/entry.cpp: the program entry point; the rest of start-up lives in
// core/main.cpp, inside the library, where the tests can reach it.
#include "core/main.h"

int
main(int argc, char **argv)
{
    return zemta_main(argc, argv);
}
