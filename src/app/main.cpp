/*
 * Passes the command line to run_main, whose result becomes the exit status.
 */
#include "app/app.h"

int main(int argc, char** argv) { return kelo::app::run_main(argc, argv); }
