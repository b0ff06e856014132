#include "texts_input.h"

#include "qor_trainer.h"

#include <cstdio>

const char k_texts_usage[] =
    "texts (--texts T): --format jsonl (default: one {\"text\": \"...\"} per line), text (one text per\n"
    "  line) or paragraphs (texts separated by blank lines). A text of more than 64 tokens is split\n"
    "  into pieces of at most 64 at word boundaries; --drop-long leaves such texts out instead.\n";

static int32_t texts_format(const Args & a) {
    const std::string f = a.has("--format") ? a.text("--format") : "jsonl";
    if (f == "jsonl") return QOR_TEXTS_JSONL;
    if (f == "text") return QOR_TEXTS_LINES;
    if (f == "paragraphs") return QOR_TEXTS_PARAGRAPHS;
    throw cli::UsageError("--format expects jsonl, text or paragraphs, got '" + f + "'");
}

bool prepare_texts(const Args & a, const std::string & model, const std::string & out, std::string & error) {
    const std::string texts = a.text("--texts");
    const int32_t format = texts_format(a);
    qor_texts_report r = {};
    char err[512] = "";
    if (qor_prepare_texts(model.c_str(), texts.c_str(), format, a.on("--drop-long") ? 1 : 0, out.c_str(), &r, err,
                          sizeof(err)) != 0) {
        error = err;
        return false;
    }
    printf("texts: read %llu, split %llu into %llu pieces of at most 64 tokens, kept %llu, skipped %llu%s\n",
           (unsigned long long) r.read, (unsigned long long) r.split, (unsigned long long) r.pieces,
           (unsigned long long) r.kept, (unsigned long long) r.skipped,
           a.on("--drop-long") ? " (too long or no tokens)" : " (no tokens)");
    return true;
}
