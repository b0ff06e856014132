/*
 * Passes the command line to run_stage_server and returns its result as the exit code.
 */
#include "stage_server.h"

#include "files/utf8_path.h"

int main(int argc, char ** argv) {
    // A named object, so it lives until run_stage_server has returned.
    const utf8_arguments utf8_args(argc, argv);
    return run_stage_server(argc, argv);
}
