/*
 * Reads a line at a time, trims it, and either runs it as a slash command or sends it to the model
 * and prints the reply as it is generated. ReplyOutput carries the state of one reply between the
 * print callback and the code that ends it. Failures are reported through the BackendLog and the
 * conversation goes on; only /quit or the end of input leaves the loop.
 */
#include "conversation.h"

#include "interrupt.h"

#include <string>

namespace {

struct ReplyOutput {
    bool    printed = false;
    int32_t pieces = 0;
    int32_t max_pieces = 0;  // 0: no limit
};

// A piece is one generated token (or the few that complete a UTF-8 sequence).
int32_t print_piece(void * user_data, const char * piece, int32_t len) {
    ReplyOutput & out = *static_cast<ReplyOutput *>(user_data);
    out.printed = true;
    std::fwrite(piece, 1, (size_t) len, stdout);
    // Flushing each piece makes the reply appear as it is written, since standard output may be
    // buffered.
    std::fflush(stdout);
    // The piece is printed before it is counted, so a limit of 3 shows three pieces and the third
    // call returns 1 to stop. Without a limit nothing is counted.
    return out.max_pieces > 0 && ++out.pieces >= out.max_pieces ? 1 : 0;
}

// Strips blanks at both ends, so " /quit \r\n" becomes "/quit"; a line of blanks alone gives "".
std::string trim(const std::string & s) {
    const char * blanks = " \t\r\n";
    const size_t first = s.find_first_not_of(blanks);
    if (first == std::string::npos) {
        return "";
    }
    return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// One line without its line end; false at the end of input.
bool read_line(FILE * in, std::string & line) {
    line.clear();
    // A line longer than the buffer arrives in several reads, joined until one ends in a newline.
    // A last line that lacks one is still returned, and run_conversation trims off the line end.
    char buf[4096];
    while (std::fgets(buf, sizeof(buf), in) != nullptr) {
        line += buf;
        if (!line.empty() && line.back() == '\n') {
            return true;
        }
    }
    return !line.empty();
}

void reply(qor_chat chat, const std::string & text, BackendLog & log, int32_t max_tokens) {
    ReplyOutput out;
    out.max_pieces = max_tokens;
    char err[512] = "";
    // The flag is up only while the send is running, so that an interrupt can be told apart from
    // one at the prompt.
    set_replying(true);
    const int32_t rc = qor_chat_send(chat, text.c_str(), print_piece, &out, err, sizeof(err));
    set_replying(false);
    if (rc < 0) {
        // A reply cut off midway gets its line ended and flushed first, so the error does not land
        // in the middle of it.
        if (out.printed) {
            std::printf("\n");
        }
        std::fflush(stdout);
        log.failure("qor-chat", err);
        return;
    }
    // A result of 1 does not say who stopped the reply; the piece count tells the limit from an
    // interrupt.
    const bool at_limit = out.max_pieces > 0 && out.pieces >= out.max_pieces;
    std::printf(rc == 1 ? (at_limit ? "\n[--max-tokens reached]\n" : "\n[stopped]\n") : "\n");
    std::fflush(stdout);
}

// A command answers false to leave the conversation.
struct Command {
    const char * name;
    bool (*run)(qor_chat chat, const std::string & arg, const ConversationIo & io);
};

const Command k_commands[] = {
    { "/quit",    [](qor_chat, const std::string &, const ConversationIo &) { return false; } },
    { "/reset",   [](qor_chat chat, const std::string &, const ConversationIo &) {
          qor_chat_reset(chat);
          std::printf("[conversation reset]\n");
          return true;
      } },
    { "/adapter", [](qor_chat chat, const std::string & arg, const ConversationIo & io) {
          // The outcome is dropped on purpose of the loop: apply_adapter has already reported a
          // failure, and the conversation continues either way.
          apply_adapter(chat, arg.c_str(), *io.log);
          return true;
      } },
};

bool run_command(qor_chat chat, const std::string & line, const ConversationIo & io) {
    // Only the first space splits, so a path may contain spaces: "/adapter my file.gguf" gives "my
    // file.gguf". With no space the whole line is the name and the argument is empty, which for
    // /adapter means removal.
    const size_t space = line.find(' ');
    const std::string name = line.substr(0, space);
    const std::string arg  = space == std::string::npos ? "" : trim(line.substr(space + 1));
    for (const Command & c : k_commands) {
        if (name == c.name) {
            return c.run(chat, arg, io);
        }
    }
    std::fprintf(stderr, "qor-chat: unknown command %s (commands: /reset, /adapter PATH, /quit)\n", name.c_str());
    return true;
}

} // namespace

bool apply_adapter(qor_chat chat, const char * path, BackendLog & log) {
    char err[512] = "";
    if (qor_chat_apply_adapter(chat, path, err, sizeof(err)) != 0) {
        log.failure("qor-chat", err);
        return false;
    }
    // The first character is read directly, so path must not be null; "" is the request to remove.
    if (path[0] == '\0') {
        std::printf("[adapter removed]\n");
    } else {
        std::printf("[adapter applied: %s]\n", path);
    }
    std::fflush(stdout);
    return true;
}

void run_conversation(qor_chat chat, const ConversationIo & io) {
    std::string line;
    for (;;) {
        if (io.interactive) {
            std::printf("> ");
            std::fflush(stdout);
        }
        if (!read_line(io.in, line)) {
            break;
        }
        // Trimming comes before the empty check, which in turn makes line[0] below a real
        // character. It also means that an indented slash still starts a command.
        line = trim(line);
        if (line.empty()) {
            continue;
        }
        if (!io.interactive) {
            std::printf("> %s\n", line.c_str()); // a transcript that reads like the terminal
        }
        if (line[0] == '/') {
            if (!run_command(chat, line, io)) {
                break;
            }
            continue;
        }
        reply(chat, line, *io.log, io.max_tokens);
    }
    // At the end of input the cursor still stands after the prompt, so a newline is needed before
    // the shell writes again.
    if (io.interactive) {
        std::printf("\n");
    }
}
