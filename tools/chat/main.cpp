// qor-chat: a streamed conversation with a local model on the terminal.

#include "library_log.h"
#include "chat_options.h"
#include "cli.h"
#include "conversation.h"
#include "interrupt.h"

#include "qor_trainer.h"
#include "files/utf8_path.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

// Binary mode keeps line endings as they are in the file. False comes only from a failed open; an
// empty file succeeds and leaves text empty.
static bool read_text_file(const std::string & path, std::string & text) {
    std::ifstream in(utf8_path(path), std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream all;
    all << in.rdbuf();
    text = all.str();
    return true;
}

static void print_placement(qor_chat chat) {
    int32_t requested = 0, offloaded = 0, n_layer = 0;
    char device[128] = "";
    qor_chat_offload_info(chat, &requested, &offloaded, &n_layer, device, sizeof(device));
    // A request that had no effect stays visible: with 99 requested, 0 offloaded and 32 layers,
    // the second branch prints "layers: all 32 on the CPU (99 requested for a GPU, none used)".
    if (offloaded > 0) {
        std::printf("layers: %d of %d on GPU %s (%d requested)\n", offloaded, n_layer, device, requested);
    } else if (requested > 0) {
        std::printf("layers: all %d on the CPU (%d requested for a GPU, none used)\n", n_layer, requested);
    } else {
        std::printf("layers: all %d on the CPU\n", n_layer);
    }
}

static int chat_main(const ChatOptions & opt) {
    std::string manual;
    // Read before the model is loaded, so a wrong path fails at once and with nothing to destroy.
    if (!opt.tool_manual_path.empty() && !read_text_file(opt.tool_manual_path, manual)) {
        return cli::failure("qor-chat", "cannot read the tool manual " + opt.tool_manual_path);
    }

    // Has to exist before the chat is created, because log.failure can only show error texts that
    // arrived while it was listening.
    LibraryLog log(opt.verbose);
    char err[512] = "";
    qor_chat chat = qor_chat_create_with_template(opt.model_path.c_str(), opt.n_ctx, opt.n_threads, &opt.sampling,
                                                  opt.n_gpu_layers, opt.chat_template.c_str(), err, sizeof(err));
    if (chat == nullptr) {
        return log.failure("qor-chat", err);
    }
    print_placement(chat);
    if (!manual.empty()) {
        qor_chat_set_tool_manual(chat, manual.c_str());
    }
    if (!opt.adapter_path.empty() && !apply_adapter(chat, opt.adapter_path.c_str(), log)) {
        qor_chat_destroy(chat);
        return 1;
    }

    const bool interactive = isatty(STDIN_FILENO) != 0;
    if (interactive) {
        std::printf("Type a message. /reset starts afresh, /adapter PATH applies an adapter "
                    "(/adapter alone removes it), /quit leaves. Ctrl-C stops a reply.\n");
    }
    // Installed after the last early return, so the failure paths above have no handler to remove.
    install_interrupt(chat, STDERR_FILENO);
    run_conversation(chat, ConversationIo{ stdin, &log, interactive, opt.max_tokens });
    // Has to come before the destroy: the handler keeps the chat handle and passes it to
    // qor_chat_stop.
    uninstall_interrupt();
    qor_chat_destroy(chat);
    return 0;
}

int main(int argc, char ** argv) {
    const utf8_arguments utf8_args(argc, argv);
    // Parsing happens inside the body, so that a UsageError becomes the usage text and status 2.
    return cli::run("qor-chat", kChatUsage, [&] {
        ChatOptions opt;
        return parse_chat_options(argc, argv, &opt) ? chat_main(opt) : cli::help(kChatUsage);
    });
}
