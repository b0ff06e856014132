/*
 * libqor_trainer: on-device language-model engine.
 *
 * Conventions shared by every family:
 *  - Plain C functions on opaque handles. Handles are created by a create
 *    function, used by one thread at a time, and released by the matching
 *    destroy function, which accepts null. Every function accepts a null handle.
 *  - Buffers, records and callbacks passed in stay the caller's; the library
 *    copies what it keeps.
 *  - Functions that can fail with a reason take a caller-owned text buffer and
 *    its size as their last two arguments. On failure, and only then, the
 *    one-line message is written there (truncated, always terminated) when the
 *    buffer is non-null and the size non-zero.
 *  - Operations return 0 on success and -1 on failure; create functions return
 *    a handle or null.
 */
#ifndef QOR_TRAINER_H
#define QOR_TRAINER_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#  if defined(QOR_BUILDING_LIBRARY)
#    define QOR_API __declspec(dllexport)
#  else
#    define QOR_API __declspec(dllimport)
#  endif
#else
#  define QOR_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------
 * Sampling settings, shared by the stage and chat families.
 * ---------------------------------------------------------------------- */

/* How the next token is drawn from a model's logits. A null pointer where a
 * record is accepted means the defaults: 0.7, 0.8, 20, 0, 1.05. */
typedef struct qor_chat_sampling {
    float   temp;           /* <= 0 or NaN: greedy choice */
    float   top_p;          /* off unless strictly between 0 and 1 */
    int32_t top_k;          /* off when <= 0 */
    float   min_p;          /* off when <= 0 */
    float   penalty_repeat; /* over the last 64 tokens; off when 1, <= 0 or NaN */
} qor_chat_sampling;

/* ------------------------------------------------------------------------
 * Stage family: one window [layer_from, layer_to) of a model's layers.
 * The head (layer_from == 0) takes token ids; every stage takes hidden
 * states (n_embd floats per position); a non-tail stage hands out the hidden
 * states leaving its window; the tail (layer_to == n_layer) samples tokens.
 * ---------------------------------------------------------------------- */

typedef struct qor_stage_impl * qor_stage;

/* layer_to < 0: up to the last layer. n_ctx, n_seq_max, n_threads <= 0:
 * 4096, 4 and 4. */
QOR_API qor_stage qor_stage_create(const char * model_path, int32_t layer_from, int32_t layer_to,
                                   int32_t n_ctx, int32_t n_seq_max, int32_t n_threads,
                                   char * err, size_t err_size);
QOR_API void      qor_stage_destroy(qor_stage stage);

QOR_API int32_t qor_stage_n_embd(qor_stage stage);
QOR_API int32_t qor_stage_n_layer(qor_stage stage);
QOR_API int32_t qor_stage_n_vocab(qor_stage stage);
QOR_API int32_t qor_stage_layer_from(qor_stage stage);
QOR_API int32_t qor_stage_layer_to(qor_stage stage);
QOR_API int32_t qor_stage_is_tail(qor_stage stage);

/* Head only: n token ids at positions pos0.. of seq_id; out receives
 * n * n_embd floats. */
QOR_API int32_t qor_stage_feed_tokens(qor_stage stage, int32_t seq_id, const int32_t * tokens, int32_t n,
                                      int32_t pos0, float * out, char * err, size_t err_size);
/* Any stage: n rows of n_embd floats. out receives n * n_embd floats on a
 * non-tail stage; the tail keeps its logits for sampling and may pass null. */
QOR_API int32_t qor_stage_feed_hidden(qor_stage stage, int32_t seq_id, const float * in, int32_t n,
                                      int32_t pos0, float * out, char * err, size_t err_size);

/* Tail only: draws a token from the last output row (or row `index`) of the
 * most recent feed. settings may be null (defaults). */
QOR_API int32_t qor_stage_sample(qor_stage stage, int32_t seq_id, const qor_chat_sampling * settings,
                                 int32_t * token_out, char * err, size_t err_size);
QOR_API int32_t qor_stage_sample_at(qor_stage stage, int32_t seq_id, int32_t index,
                                    const qor_chat_sampling * settings, int32_t * token_out,
                                    char * err, size_t err_size);

/* Removes every position of seq_id, or positions [p0, p1) (negative p0: 0,
 * negative p1: to the end). */
QOR_API void qor_stage_clear_seq(qor_stage stage, int32_t seq_id);
QOR_API void qor_stage_seq_rm(qor_stage stage, int32_t seq_id, int32_t p0, int32_t p1);

/* Returns the count written, minus the count needed when tokens is null or
 * too small, or -1. */
QOR_API int32_t qor_stage_tokenize(qor_stage stage, const char * text, int32_t add_special,
                                   int32_t * tokens, int32_t capacity);
/* Bytes written (not terminated), or -1. */
QOR_API int32_t qor_stage_token_piece(qor_stage stage, int32_t token, char * buf, int32_t len);
QOR_API int32_t qor_stage_token_is_eog(qor_stage stage, int32_t token);

/* @@QOR_TRAINER_FAMILY@@ (diagnostics, trainer, shard preparation, averaging) */

/* @@QOR_CHAT_FAMILY@@ */

#ifdef __cplusplus
}
#endif

#endif /* QOR_TRAINER_H */
