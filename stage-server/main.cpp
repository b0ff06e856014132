#include "stage_server.h"

int main(int argc, char ** argv) { return run_stage_server(argc, argv); }
