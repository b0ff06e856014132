// qor-stage-server as a whole: start-up, the accept loop and shutdown.
#pragma once

// Returns the exit status: 0 after an orderly stop, 1 when start-up fails,
// 2 for a usage error.
int run_stage_server(int argc, char ** argv);
