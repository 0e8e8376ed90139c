/*
 * Hands the command line to Zp4Main and returns its result as the exit code.
 */
#include "zp4_main.h"

int main(int argc, char **argv)
{
    return Zp4Main(argc, argv);
}
