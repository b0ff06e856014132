/* A host program built against an installed libqor_trainer: greedy tokens of
 * a model split into two stage windows, with the backend's log routed to a
 * counter instead of standard error. */
#include "qor_trainer.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#endif

/* The library takes UTF-8 paths. Windows hands main() its arguments in the
 * ANSI code page (the ö of a folder named Jörg arrives as one byte that is
 * no UTF-8, a letter outside that page as '?'), so a Windows host takes them
 * again from the wide command line. Returns a copy the caller frees, or NULL. */
static char * utf8_argument(char ** argv, int index) {
#ifdef _WIN32
    (void) argv;
    int argc = 0;
    wchar_t ** wide = CommandLineToArgvW(GetCommandLineW(), &argc);
    char * text = NULL;
    if (wide != NULL && index < argc) {
        const int size = WideCharToMultiByte(CP_UTF8, 0, wide[index], -1, NULL, 0, NULL, NULL);
        text = size > 0 ? malloc((size_t) size) : NULL;
        if (text != NULL && WideCharToMultiByte(CP_UTF8, 0, wide[index], -1, text, size, NULL, NULL) != size) {
            free(text);
            text = NULL;
        }
    }
    LocalFree(wide);
    return text;
#else
    const size_t size = strlen(argv[index]) + 1;
    char * text = malloc(size);
    if (text != NULL) {
        memcpy(text, argv[index], size);
    }
    return text;
#endif
}

static int32_t count_line(void * user_data, int32_t level, const char * text) {
    (void) level;
    (void) text;
    ++*(int *) user_data;
    return 0;
}

int main(int argc, char ** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: host MODEL.gguf\n");
        return 2;
    }
    char * model = utf8_argument(argv, 1);
    if (model == NULL) {
        fprintf(stderr, "host: cannot read the model's path from the command line\n");
        return 1;
    }
    int log_texts = 0;
    qor_set_log_callback(count_line, &log_texts);

    char err[512] = "";
    qor_stage head = qor_stage_create(model, 0, 1, 256, 1, 2, err, sizeof err);
    qor_stage tail = head != NULL ? qor_stage_create(model, 1, -1, 256, 1, 2, err, sizeof err) : NULL;
    free(model);
    if (tail == NULL) {
        fprintf(stderr, "host: %s\n", err);
        qor_stage_destroy(head);
        return 1;
    }
    static float hidden[64 * 4096];
    if (qor_stage_n_embd(head) > 4096) {
        fprintf(stderr, "host: the model is too wide for this test\n");
        return 1;
    }
    int32_t tokens[64];
    int32_t n = qor_stage_tokenize(head, "Once upon a time", 1, tokens, 64);
    int rc = 0;
    const qor_chat_sampling greedy = { 0, 0, 0, 0, 1.0f };
    printf("%s\ntokens:", qor_trainer_version());
    int32_t pos = 0;
    for (int step = 0; step < 6 && n > 0; ++step) {
        int32_t next = -1;
        if (qor_stage_feed_tokens(head, 0, tokens, n, pos, hidden, err, sizeof err) != 0 ||
            qor_stage_feed_hidden(tail, 0, hidden, n, pos, NULL, err, sizeof err) != 0 ||
            qor_stage_sample(tail, 0, &greedy, &next, err, sizeof err) != 0) {
            fprintf(stderr, "host: %s\n", err);
            rc = 1;
            break;
        }
        printf(" %d", next);
        pos += n;
        tokens[0] = next;
        n = 1;
    }
    printf("\nbackend log texts: %s\n", log_texts > 0 ? "routed" : "none");
    qor_stage_destroy(tail);
    qor_stage_destroy(head);
    return rc;
}
