// Texts for shard preparation from the formats a user has at hand: JSONL
// lines, one text per line, or paragraphs. Every text leaves with at most
// 64 tokens of the model's tokenizer: a longer one is split at word
// boundaries (inside a word only when one word alone is longer), so nothing
// is dropped unless the caller asks for it.

#include "backend/backend_modules.h"
#include "trainer/texts_jsonl.h"
#include "common/error_text.h"
#include "common/llama_handles.h"
#include "files/atomic_output.h"
#include "qor_trainer.h"

#include "llama.h"

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int32_t kMaxPieceTokens = 64;
// No piece of kMaxPieceTokens tokens is longer than this (tokens of the
// vocabularies we know hold at most a few dozen bytes): cut candidates
// beyond it need not be tried, which keeps a huge text from costing
// quadratic time.
constexpr size_t kMaxPieceBytes = (size_t) kMaxPieceTokens * 256;

// Tokens of `text` as shard preparation counts them: no special tokens
// added, special-token text taken literally.
int32_t count_tokens(const llama_vocab * vocab, const std::string & text) {
    if (text.empty()) {
        return 0;
    }
    const int32_t n = llama_tokenize(vocab, text.data(), (int32_t) text.size(), nullptr, 0, false, false);
    return n < 0 ? -n : n;
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool is_utf8_continuation(char c) {
    return ((unsigned char) c & 0xC0) == 0x80;
}

// The last candidate end (ascending) whose prefix s[from, end) fits; -1 when
// none does. Token counts grow with the prefix, so a binary search finds it.
int64_t last_fitting(const llama_vocab * vocab, const std::string & s, size_t from, const std::vector<size_t> & ends) {
    int64_t lo = 0, hi = (int64_t) ends.size() - 1, best = -1;
    while (lo <= hi) {
        const int64_t mid = (lo + hi) / 2;
        if (count_tokens(vocab, s.substr(from, ends[(size_t) mid] - from)) <= kMaxPieceTokens) {
            best = mid;
            lo = mid + 1;
        } else {
            hi = mid - 1;
        }
    }
    return best;
}

// Pieces of at most kMaxPieceTokens tokens, cut where a word ends.
std::vector<std::string> split_text(const llama_vocab * vocab, const std::string & s) {
    std::vector<std::string> pieces;
    size_t pos = 0;
    while (pos < s.size() && is_space(s[pos])) ++pos;
    while (pos < s.size()) {
        // a piece holds at most one word per token: more ends need not be tried
        std::vector<size_t> ends;
        const size_t limit = std::min(s.size(), pos + kMaxPieceBytes);
        for (size_t i = pos + 1; i <= limit && ends.size() <= (size_t) kMaxPieceTokens + 1; ++i) {
            if ((i == s.size() || is_space(s[i])) && !is_space(s[i - 1])) ends.push_back(i);
        }
        int64_t k = ends.empty() ? -1 : last_fitting(vocab, s, pos, ends);
        size_t end;
        if (k >= 0) {
            end = ends[(size_t) k];
        } else {
            // one word longer than a piece: cut it between characters
            const size_t word_end = ends.empty() ? limit : ends[0];
            std::vector<size_t> cuts;
            for (size_t i = pos + 1; i <= word_end; ++i) {
                if (i == word_end || !is_utf8_continuation(s[i])) cuts.push_back(i);
            }
            k = last_fitting(vocab, s, pos, cuts);
            end = cuts[(size_t) (k >= 0 ? k : 0)];
        }
        pieces.push_back(s.substr(pos, end - pos));
        pos = end;
        while (pos < s.size() && is_space(s[pos])) ++pos;
    }
    return pieces;
}

void strip_cr(std::string & line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
}

// The texts of the file in its format; false with the message (naming the
// line) on a malformed JSONL line.
bool read_texts(const char * path, int32_t format, std::vector<std::string> & texts, std::string & error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = std::string("cannot open texts file: ") + path;
        return false;
    }
    std::string line, text, paragraph;
    uint64_t line_no = 0;
    while (std::getline(in, line)) {
        ++line_no;
        strip_cr(line);
        if (format == QOR_TEXTS_PARAGRAPHS) {
            if (is_blank_line(line)) {
                if (!paragraph.empty()) texts.push_back(paragraph);
                paragraph.clear();
            } else {
                paragraph += (paragraph.empty() ? "" : " ") + line;
            }
            continue;
        }
        if (is_blank_line(line)) {
            continue;
        }
        if (format == QOR_TEXTS_LINES) {
            texts.push_back(line);
        } else if (decode_text_line(line, text) != text_line::ok) {
            error = "texts file line " + std::to_string(line_no) + " has no \"text\" string: " +
                    line.substr(0, 60) + (line.size() > 60 ? "..." : "");
            return false;
        } else if (!text.empty()) {
            texts.push_back(text);
        }
    }
    if (!paragraph.empty()) texts.push_back(paragraph);
    if (texts.empty()) {
        error = "texts file has no examples";
        return false;
    }
    return true;
}

// {"text": "..."} with the JSON escapes the texts reader decodes.
std::string jsonl_line(const std::string & text) {
    std::string out = "{\"text\": \"";
    for (const char c : text) {
        switch (c) {
            case '"':  out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if ((unsigned char) c < 0x20) {
                    char buf[8];
                    snprintf(buf, sizeof(buf), "\\u%04x", (unsigned) (unsigned char) c);
                    out += buf;
                } else {
                    out += c;
                }
        }
    }
    return out + "\"}\n";
}

} // namespace

extern "C" int32_t qor_prepare_texts(const char * base_model_path, const char * texts_path, int32_t format,
                                     int32_t drop_long, const char * out_texts_path, qor_texts_report * report,
                                     char * err, size_t err_size) {
    if (base_model_path == nullptr || texts_path == nullptr || out_texts_path == nullptr) {
        fail(err, err_size, "missing base_model_path / texts_path / out_texts_path");
        return -1;
    }
    if (format != QOR_TEXTS_JSONL && format != QOR_TEXTS_LINES && format != QOR_TEXTS_PARAGRAPHS) {
        fail(err, err_size, "unknown texts format");
        return -1;
    }
    std::string error;
    std::vector<std::string> texts;
    if (!read_texts(texts_path, format, texts, error)) {
        fail(err, err_size, error.c_str());
        return -1;
    }

    load_backends();
    llama_model_params mp = llama_model_default_params();
    mp.vocab_only = true;
    const llama_model_ptr model(llama_model_load_from_file(base_model_path, mp));
    if (model == nullptr) {
        fail(err, err_size, (std::string("failed to load base model vocab: ") + base_model_path).c_str());
        return -1;
    }
    const llama_vocab * vocab = llama_model_get_vocab(model.get());

    qor_texts_report r = {};
    std::string out;
    for (const std::string & text : texts) {
        ++r.read;
        const int32_t n = count_tokens(vocab, text);
        if (n == 0) {
            ++r.skipped;
        } else if (n <= kMaxPieceTokens) {
            ++r.kept;
            out += jsonl_line(text);
        } else if (drop_long) {
            ++r.skipped;
        } else {
            ++r.split;
            for (const std::string & piece : split_text(vocab, text)) {
                ++r.pieces;
                ++r.kept;
                out += jsonl_line(piece);
            }
        }
    }
    if (r.kept == 0) {
        fail(err, err_size, "no texts left: every text is too long or has no tokens");
        return -1;
    }
    if (!write_file_atomically(out_texts_path, out.data(), out.size(), 0666, error)) {
        fail(err, err_size, (std::string("cannot write texts file: ") + out_texts_path + ": " + error).c_str());
        return -1;
    }
    if (report != nullptr) *report = r;
    return 0;
}
