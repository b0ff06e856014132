// Generating a reply: feeding the part of the prompt the memory lacks,
// sampling token by token, streaming whole UTF-8 pieces, committing the turn.

#include "chat/chat_impl.h"
#include "chat/chat_utf8.h"
#include "common/error_text.h"

#include <climits>

static constexpr int32_t reply_budget = 1024; // tokens fed per reply at most
static constexpr int32_t room_margin  = 15;   // positions kept free beyond the prompt

static const char * const empty_think_block = "<think>\n\n</think>\n\n";

// Special-token texts become their tokens; the tokenizer adds none itself.
// False when the text holds more tokens than any context could.
static bool tokenize_fed(const llama_vocab * vocab, const std::string & text, std::vector<llama_token> & out) {
    out.clear();
    if (text.size() > (size_t) INT32_MAX) {
        return false;
    }
    const int32_t len  = (int32_t) text.size();
    const int32_t need = llama_tokenize(vocab, text.c_str(), len, nullptr, 0, false, true);
    if (need == INT32_MIN) {
        return false;
    }
    if (need >= 0) {
        return true; // nothing to tokenize
    }
    out.resize((size_t) -need);
    const int32_t got = llama_tokenize(vocab, text.c_str(), len, out.data(), -need, false, true);
    out.resize(got > 0 ? (size_t) got : 0);
    return true;
}

static void add_start_token(const llama_vocab * vocab, std::vector<llama_token> & tokens) {
    const llama_token bos = llama_vocab_bos(vocab);
    if (!llama_vocab_get_add_bos(vocab) || bos == LLAMA_TOKEN_NULL) {
        return;
    }
    if (tokens.empty() || tokens[0] != bos) {
        tokens.insert(tokens.begin(), bos);
    }
}

static std::string token_text(const llama_vocab * vocab, llama_token token) {
    char buf[256];
    const int32_t n = llama_token_to_piece(vocab, token, buf, sizeof(buf), 0, false);
    if (n >= 0) {
        return std::string(buf, (size_t) n);
    }
    std::string big((size_t) -n, '\0');
    const int32_t m = llama_token_to_piece(vocab, token, &big[0], -n, 0, false);
    if (m <= 0) {
        return "";
    }
    big.resize(m < -n ? (size_t) m : (size_t) -n);
    return big;
}

// The committed reply: trimmed, and without NUL bytes (a byte token can
// produce one), because the template renderer reads each message as a C
// string and a NUL would cut the next rendering short of `rendered`.
static std::string trim_reply(const std::string & streamed) {
    std::string s;
    s.reserve(streamed.size());
    for (const char c : streamed) {
        if (c != '\0') s += c;
    }
    const char * blanks = " \t\r\n";
    const size_t first = s.find_first_not_of(blanks);
    if (first == std::string::npos) {
        return "";
    }
    const size_t last = s.find_last_not_of(blanks);
    return s.substr(first, last - first + 1);
}

enum class reply_end { finished, stopped, failed };

// The generation loop. `reply` receives every byte passed on.
static reply_end generate(qor_chat_impl * chat, qor_chat_piece_fn on_piece, void * user_data,
                          std::string & reply) {
    const llama_token eot = llama_vocab_eot(chat->vocab);
    const llama_token eos = llama_vocab_eos(chat->vocab);
    std::string pending; // decoded bytes that end inside a UTF-8 sequence
    reply_end end = reply_end::finished;

    for (int32_t budget = reply_budget; budget > 0; --budget) {
        if (chat->stop_requested.load()) {
            end = reply_end::stopped;
            break;
        }
        if (chat->n_past >= chat->n_ctx) {
            break;
        }
        // llama_sampler_sample also accepts the token into the chain, so the
        // penalty window sees each token once.
        const llama_token token = llama_sampler_sample(chat->sampler, chat->ctx, -1);
        if (llama_vocab_is_eog(chat->vocab, token) || token == eos || (eot != LLAMA_TOKEN_NULL && token == eot)) {
            break;
        }
        pending += token_text(chat->vocab, token);
        const size_t whole = utf8_whole_prefix(pending);
        if (whole > 0) {
            reply.append(pending, 0, whole);
            const int32_t answer = on_piece != nullptr ? on_piece(user_data, pending.data(), (int32_t) whole) : 0;
            pending.erase(0, whole);
            if (answer != 0) {
                end = reply_end::stopped;
                break;
            }
        }
        if (!decode_tokens(chat, &token, 1, chat->n_past)) {
            return reply_end::failed;
        }
        chat->n_past += 1;
    }

    if (!pending.empty()) {
        reply += pending;
        if (on_piece != nullptr) {
            on_piece(user_data, pending.data(), (int32_t) pending.size());
        }
    }
    return end;
}

extern "C" int32_t qor_chat_send(qor_chat chat, const char * user_text, qor_chat_piece_fn on_piece,
                                 void * user_data, char * err, size_t err_size) {
    if (chat == nullptr || chat->ctx == nullptr) {
        return fail(err, err_size, "chat: no session");
    }
    chat->stop_requested.exchange(false); // a stop made before this call is not for this reply

    std::vector<chat_msg> msgs = chat->history;
    msgs.push_back({ "user", user_text != nullptr ? user_text : "" });

    std::string prompt;
    if (!render_prompt(chat, msgs, prompt)) {
        return fail(err, err_size, "chat: could not render the chat template");
    }

    // The memory already holds `rendered`; only the rest is fed.
    std::string fed;
    if (!chat->primed) {
        fed = prompt;
    } else {
        if (prompt.size() < chat->rendered.size() || prompt.compare(0, chat->rendered.size(), chat->rendered) != 0) {
            return fail(err, err_size, "chat: template render is not prefix-stable");
        }
        fed = prompt.substr(chat->rendered.size());
    }
    if (chat->arch == "qwen3") {
        fed += empty_think_block; // answer without a thinking phase
    }

    std::vector<llama_token> tokens;
    const bool countable = tokenize_fed(chat->vocab, fed, tokens);
    if (countable && !chat->primed) {
        add_start_token(chat->vocab, tokens);
    }
    if (countable && tokens.empty()) {
        return fail(err, err_size, "chat: prompt tokenized to nothing");
    }
    if (!countable || (int64_t) chat->n_past + (int64_t) tokens.size() + room_margin >= chat->n_ctx) {
        return fail(err, err_size, "chat: conversation is too long for the context - start a new chat");
    }

    const int32_t n_tokens = (int32_t) tokens.size();
    if (!decode_tokens(chat, tokens.data(), n_tokens, chat->n_past)) {
        reset_session(chat);
        return fail(err, err_size, "chat: prompt decode failed");
    }
    chat->n_past += n_tokens;

    std::string reply;
    const reply_end end = generate(chat, on_piece, user_data, reply);
    if (end == reply_end::failed) {
        reset_session(chat);
        return fail(err, err_size, "chat: decode failed during generation");
    }

    const std::string trimmed = trim_reply(reply);
    msgs.push_back({ "assistant", trimmed });
    chat->history  = std::move(msgs);
    chat->rendered = prompt + trimmed;
    chat->primed   = true;
    return end == reply_end::stopped ? 1 : 0;
}

extern "C" void qor_chat_stop(qor_chat chat) {
    if (chat != nullptr) {
        chat->stop_requested.exchange(true);
    }
}
