// Texts for shard preparation from the formats a user has at hand: JSONL
// lines, one text per line, or paragraphs. Every text leaves with at most
// 64 tokens of the model's tokenizer: a longer one is split at word
// boundaries (inside a word only when one word alone is longer), so nothing
// is dropped unless the caller asks for it.
//
// Time and memory stay in proportion to the file: the texts are read, split
// and written one at a time, the tokenizer sees one candidate piece at a
// time (never a whole long text), and one text may hold at most
// kMaxTextBytes.

#include "trainer/texts_jsonl.h"
#include "trainer/vocab_load.h"
#include "common/error_text.h"
#include "common/llama_handles.h"
#include "files/atomic_output.h"
#include "files/platform/file_platform.h"
#include "files/utf8_path.h"
#include "qor_trainer.h"

#include "llama.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr int32_t kMaxPieceTokens = 64;
// No piece of kMaxPieceTokens tokens is longer than this (tokens of the
// vocabularies we know hold at most a few dozen bytes): cut candidates
// beyond it need not be tried.
constexpr size_t kMaxPieceBytes = (size_t) kMaxPieceTokens * 256;
// A tokenizer that normalises gives no bound of tokens by length; its texts
// are counted whole up to this size, and longer ones go to the splitter.
constexpr size_t kMaxCountedBytes = 1u << 20;
// One text (a line, a paragraph, a JSONL value) may hold at most this many
// bytes. A longer one is almost surely a file in another format than the one
// asked for (a book without blank lines read as paragraphs, a JSON document
// on one line): the call refuses it, naming the line, rather than training
// on a fraction of the user's texts or holding gigabytes.
constexpr size_t kMaxTextBytes = 64u << 20;

// Tokens of text[0, len) as shard preparation counts them: no special tokens
// added, special-token text taken literally.
int32_t count_tokens(const llama_vocab * vocab, const char * text, size_t len) {
    if (len == 0) {
        return 0;
    }
    const int32_t n = llama_tokenize(vocab, text, (int32_t) len, nullptr, 0, false, false);
    return n < 0 ? -n : n;
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool is_utf8_continuation(char c) {
    return ((unsigned char) c & 0xC0) == 0x80;
}

// Candidate ends of a piece, ascending, made as the search asks for them.
class candidates {
public:
    virtual ~candidates() = default;
    // The k-th candidate, or npos when there are k or fewer.
    virtual size_t at(size_t k) = 0;
};

// The ends of the words of a text (a non-blank byte followed by a blank or
// the text's end), found in one forward pass over the whole text while the
// pieces move on.
class word_ends {
public:
    explicit word_ends(const std::string & s) : s_(s) {}

    // The ends in (from, limit], at most `most` of them, scanning no further
    // than limit. `from` never decreases from one call to the next.
    void collect(size_t from, size_t limit, size_t most, std::vector<size_t> & out) {
        while (!found_.empty() && found_.front() <= from) found_.pop_front();
        for (; scanned_ <= limit && found_.size() < most; ++scanned_) {
            const size_t i = scanned_;
            if (i > 0 && (i == s_.size() || is_space(s_[i])) && !is_space(s_[i - 1])) found_.push_back(i);
        }
        out.clear();
        for (size_t k = 0; k < found_.size() && k < most && found_[k] <= limit; ++k) out.push_back(found_[k]);
    }

private:
    const std::string & s_;
    std::deque<size_t> found_;
    size_t scanned_ = 1;
};

class listed : public candidates {
public:
    explicit listed(const std::vector<size_t> & ends) : ends_(ends) {}
    size_t at(size_t k) override { return k < ends_.size() ? ends_[k] : std::string::npos; }

private:
    const std::vector<size_t> & ends_;
};

// Character boundaries in (from, to], to itself the last.
class char_cuts : public candidates {
public:
    char_cuts(const std::string & s, size_t from, size_t to) : s_(s), next_(from + 1), to_(to) {}
    size_t at(size_t k) override {
        for (; cuts_.size() <= k && next_ <= to_; ++next_) {
            if (next_ == to_ || !is_utf8_continuation(s_[next_])) cuts_.push_back(next_);
        }
        return k < cuts_.size() ? cuts_[k] : std::string::npos;
    }

private:
    const std::string & s_;
    std::vector<size_t> cuts_;
    size_t next_, to_;
};

// The index of the last candidate whose prefix s[from, end) fits, -1 when
// none does. Token counts grow with the prefix, so a search that steps from
// `hint` (the answer for the piece before, as pieces of one text tend to be
// alike) by doubling steps and then halves the range finds it, tokenizing
// few prefixes not much longer than the answer.
int64_t last_fitting(const llama_vocab * vocab, const std::string & s, size_t from, candidates & c, int64_t hint) {
    const auto fits = [&](int64_t k) {
        const size_t end = c.at((size_t) k);
        return end != std::string::npos && count_tokens(vocab, s.data() + from, end - from) <= kMaxPieceTokens;
    };
    int64_t lo = -1, hi = hint > 0 ? hint : 0;  // lo fits (or is -1); hi does not fit (or is past the last)
    if (fits(hi)) {
        lo = hi;
        for (int64_t step = 1;; step *= 2) {
            if (!fits(lo + step)) {
                hi = lo + step;
                break;
            }
            lo += step;
        }
    } else {
        for (int64_t step = 1; hi - step >= 0; step *= 2) {
            if (fits(hi - step)) {
                lo = hi - step;
                break;
            }
            hi -= step;
        }
    }
    while (hi - lo > 1) {
        const int64_t mid = lo + (hi - lo) / 2;
        if (fits(mid)) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    return lo;
}

// Pieces of at most kMaxPieceTokens tokens, cut where a word ends, handed to
// `take` in order; false as soon as `take` is. No cut is tried `reach` or
// more bytes past a piece's start.
bool split_text(const llama_vocab * vocab, const std::string & s, size_t reach,
                const std::function<bool(const std::string &)> & take) {
    word_ends words(s);
    std::vector<size_t> ends;
    int64_t word_hint = 0, char_hint = 0;  // the answers of the piece before
    size_t pos = 0;
    while (pos < s.size() && is_space(s[pos])) ++pos;
    while (pos < s.size()) {
        // a piece holds at most one word per token: more ends need not be tried
        const size_t limit = std::min(s.size(), pos + reach);
        words.collect(pos, limit, (size_t) kMaxPieceTokens + 2, ends);
        listed at_words(ends);
        const int64_t k = ends.empty() ? -1 : last_fitting(vocab, s, pos, at_words, word_hint);
        size_t end;
        if (k >= 0) {
            end = ends[(size_t) k];
            word_hint = k;
        } else {
            // one word longer than a piece: cut it between characters
            char_cuts cuts(s, pos, ends.empty() ? limit : ends[0]);
            const int64_t c = last_fitting(vocab, s, pos, cuts, char_hint);
            end = cuts.at((size_t) (c >= 0 ? c : 0));
            char_hint = c;
        }
        if (!take(s.substr(pos, end - pos))) {
            return false;
        }
        pos = end;
        while (pos < s.size() && is_space(s[pos])) ++pos;
    }
    return true;
}

// The next line of `in` without its line end; false at the end of the file.
// A line of more than `most` bytes is not read whole: `line` then holds
// most + 1 bytes and the rest is left unread.
bool next_line(std::istream & in, std::string & line, size_t most) {
    line.clear();
    std::streambuf * buf = in.rdbuf();
    bool any = false;
    for (int c = buf->sbumpc(); c != std::char_traits<char>::eof(); c = buf->sbumpc()) {
        any = true;
        if (c == '\n') {
            break;
        }
        line.push_back((char) c);
        if (line.size() > most) {
            break;
        }
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return any;
}

std::string too_large(uint64_t line_no) {
    return "texts file line " + std::to_string(line_no) + ": one text holds more than " +
           std::to_string(kMaxTextBytes >> 20) + " MiB; break it into lines (or paragraphs) first";
}

// Hands the texts of the file, in its format, to `take` one at a time; false
// with the message (naming the line) on a malformed JSONL line or a text of
// more than kMaxTextBytes, or as soon as `take` is.
bool read_texts(const char * path, int32_t format, const std::function<bool(const std::string &)> & take,
                std::string & error) {
    std::ifstream in(utf8_path(path), std::ios::binary);
    if (!in) {
        error = std::string("cannot open texts file: ") + path;
        return false;
    }
    std::string line, text, paragraph;
    uint64_t line_no = 0;
    uint64_t taken = 0;
    const auto give = [&](const std::string & t) { ++taken; return take(t); };
    while (next_line(in, line, kMaxTextBytes)) {
        ++line_no;
        if (line.size() > kMaxTextBytes) {
            error = too_large(line_no);
            return false;
        }
        if (format == QOR_TEXTS_PARAGRAPHS) {
            if (is_blank_line(line)) {
                if (!paragraph.empty() && !give(paragraph)) return false;
                paragraph.clear();
            } else if (paragraph.size() + 1 + line.size() > kMaxTextBytes) {
                error = too_large(line_no);
                return false;
            } else {
                paragraph += (paragraph.empty() ? "" : " ") + line;
            }
            continue;
        }
        if (is_blank_line(line)) {
            continue;
        }
        if (format == QOR_TEXTS_LINES) {
            if (!give(line)) return false;
        } else if (decode_text_line(line, text) != text_line::ok) {
            error = "texts file line " + std::to_string(line_no) + " has no \"text\" string: " +
                    line.substr(0, 60) + (line.size() > 60 ? "..." : "");
            return false;
        } else if (!text.empty()) {
            if (!give(text)) return false;
        }
    }
    if (!paragraph.empty() && !give(paragraph)) return false;
    if (taken == 0) {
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

// The output file, opened when the first text is written: a call that keeps
// nothing creates nothing.
class texts_output {
public:
    explicit texts_output(const char * path) : file_(path) {}

    bool write(const std::string & text) {
        if (!opened_) {
            opened_ = true;
            if (!file_.open()) return false;
        }
        const std::string line = jsonl_line(text);
        return file_.write(line.data(), line.size());
    }
    bool commit() { return file_.commit(); }
    const std::string & reason() const { return file_.reason(); }

private:
    atomic_output file_;
    bool opened_ = false;
};

int32_t prepare_texts(const char * base_model_path, const char * texts_path, int32_t format, int32_t drop_long,
                      const char * out_texts_path, qor_texts_report * report, char * err, size_t err_size) {
    if (base_model_path == nullptr || texts_path == nullptr || out_texts_path == nullptr) {
        fail(err, err_size, "missing base_model_path / texts_path / out_texts_path");
        return -1;
    }
    if (format != QOR_TEXTS_JSONL && format != QOR_TEXTS_LINES && format != QOR_TEXTS_PARAGRAPHS) {
        fail(err, err_size, "unknown texts format");
        return -1;
    }
    if (same_file(out_texts_path, texts_path) || same_file(out_texts_path, base_model_path)) {
        return fail2(err, err_size, "out_texts_path is the same file as an input: ", out_texts_path);
    }
    if (!std::ifstream(utf8_path(texts_path))) {
        fail(err, err_size, (std::string("cannot open texts file: ") + texts_path).c_str());
        return -1;
    }
    std::string bad;
    const llama_model_ptr model(load_vocab(base_model_path, bad));
    if (model == nullptr) {
        fail(err, err_size, (std::string("failed to load base model vocab: ") + base_model_path +
                             (bad.empty() ? "" : ": " + bad)).c_str());
        return -1;
    }
    const llama_vocab * vocab = llama_model_get_vocab(model.get());
    // A longer text surely has more than a piece's tokens and is split
    // without being counted whole.
    const size_t bound = max_text_bytes(vocab, kMaxPieceTokens);
    const size_t counted_whole = bound < (size_t) INT32_MAX ? bound : kMaxCountedBytes;
    // Nor does a piece that long fit, so the splitter tries no cut further
    // away: in a long run without blanks the first word end may lie far
    // ahead, and each piece would tokenize all the way to it. One byte more
    // keeps the end of the range (which may fall inside a character) a cut
    // that cannot fit either.
    const size_t reach = std::min(kMaxPieceBytes, bound + 1);

    qor_texts_report r = {};
    texts_output out(out_texts_path);
    bool write_failed = false;
    const auto keep = [&](const std::string & text) {
        ++r.kept;
        write_failed = !out.write(text);
        return !write_failed;
    };
    const auto prepare = [&](const std::string & text) {
        ++r.read;
        const int32_t n = text.size() <= counted_whole ? count_tokens(vocab, text.data(), text.size())
                                                       : kMaxPieceTokens + 1;
        if (n == 0) {
            ++r.skipped;
            return true;
        }
        if (n <= kMaxPieceTokens) {
            return keep(text);
        }
        if (drop_long) {
            ++r.skipped;
            return true;
        }
        ++r.split;
        return split_text(vocab, text, reach, [&](const std::string & piece) {
            ++r.pieces;
            return keep(piece);
        });
    };
    std::string error;
    if (!read_texts(texts_path, format, prepare, error)) {
        if (write_failed) {
            error = std::string("cannot write texts file: ") + out_texts_path + ": " + out.reason();
        }
        fail(err, err_size, error.c_str());
        return -1;
    }
    if (r.kept == 0) {
        fail(err, err_size, "no texts left: every text is too long or has no tokens");
        return -1;
    }
    if (!out.commit()) {
        fail(err, err_size, (std::string("cannot write texts file: ") + out_texts_path + ": " + out.reason()).c_str());
        return -1;
    }
    if (report != nullptr) *report = r;
    return 0;
}

} // namespace

// No exception leaves the library: what the tokenizer or the allocator
// throws becomes the call's failure.
extern "C" int32_t qor_prepare_texts(const char * base_model_path, const char * texts_path, int32_t format,
                                     int32_t drop_long, const char * out_texts_path, qor_texts_report * report,
                                     char * err, size_t err_size) {
    return without_exceptions<int32_t>(-1, "out of memory while preparing the texts", "texts preparation failed: ",
                                       err, err_size, [&] {
        return prepare_texts(base_model_path, texts_path, format, drop_long, out_texts_path, report, err, err_size);
    });
}
