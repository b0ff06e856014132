#pragma once
// Ctrl-C stops the reply being generated instead of ending the program.

#include "qor_trainer.h"

// Routes SIGINT to qor_chat_stop(chat) while a reply runs; between replies
// Ctrl-C only writes a hint to hint_fd. Undone by uninstall_interrupt.
void install_interrupt(qor_chat chat, int hint_fd);
void uninstall_interrupt();

// Brackets a reply, so that Ctrl-C knows whether there is one to stop.
void set_replying(bool replying);
