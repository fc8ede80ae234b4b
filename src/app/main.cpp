/*
 * Passes the process arguments to fxsipd_main, whose result becomes the exit status.
 */
#include "app/app.h"

int main(int argc, char **argv) {
    return fxsipd_main(argc, argv);
}
