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
#  elif defined(QOR_STATIC) || defined(__GNUC__)
     /* linked in, or (mingw) called through the import library's stubs */
#    define QOR_API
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
 * 4096, 4 and 4. Every create function refuses n_threads above 512 (ggml's
 * most). */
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
 * n * n_embd floats. In every feed the positions pos0 .. pos0 + n - 1 lie
 * in [0, INT32_MAX - 1]; others are refused as bad arguments. */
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

/* As qor_stage_feed_hidden, but only the last n_out positions (1 to n) are
 * outputs: a non-tail stage writes their n_out rows to out; a tail keeps
 * only their logits, and qor_stage_sample_at's row index counts among
 * them. A tail taking a prompt asks for the last position alone, and a tail
 * may ask for none (n_out 0: a prompt chunk after which nothing is drawn;
 * sampling is then refused until the next feed). */
QOR_API int32_t qor_stage_feed_hidden_outputs(qor_stage stage, int32_t seq_id, const float * input, int32_t n,
                                              int32_t pos0, int32_t n_out, float * out,
                                              char * err, size_t err_size);

/* Returns the count written, minus the count needed when tokens is null or
 * too small, or -1. */
QOR_API int32_t qor_stage_tokenize(qor_stage stage, const char * text, int32_t add_special,
                                   int32_t * tokens, int32_t capacity);
/* The token's text into buf: the bytes written (not terminated, 0 for a
 * token without text). When the piece is longer than len, nothing is written
 * and the call returns minus the bytes it needs (at most -2, since a buffer
 * always holds one byte); call again with that many. -1 for a null stage or
 * buffer, a len of 0 or less, or a token outside the vocabulary. */
QOR_API int32_t qor_stage_token_piece(qor_stage stage, int32_t token, char * buf, int32_t len);
QOR_API int32_t qor_stage_token_is_eog(qor_stage stage, int32_t token);

/* How long, in microseconds, the stage's idle compute threads keep polling
 * for the next feed after one ends before they sleep (default 30000 on
 * Linux, 1000 elsewhere; 0 or negative: sleep at once, and wait at the
 * barriers inside a feed without spinning; the environment variable
 * QOR_SPIN_US sets the default of every context the library makes). Polling saves the wake-up of sleeping threads
 * (tens of microseconds, more on a busy machine, and a cold core) when the
 * next feed comes within the bound; it holds the stage's cores while it
 * lasts unless another thread wants them (on Linux a polling thread whose
 * core another thread took stops polling). */
QOR_API void qor_stage_set_spin(qor_stage stage, int32_t spin_us);
/* The bound the stage's idle compute threads poll for now (microseconds, 0:
 * none; what qor_stage_set_spin or QOR_SPIN_US set, else the default). The
 * stage server and the pipeline client spin on their sockets as long as
 * this before they block: the next FEED or OUT is awaited as the next graph is. */
QOR_API int32_t qor_stage_spin(qor_stage stage);

/* Locks the stage's weights in RAM, so that a kernel short of memory (or
 * one that reclaims idle page cache) does not drop them between feeds and
 * read them back from disk. Locked are exactly the model file's pages that
 * hold the window's tensors: its layers' blocks, the head's token
 * embedding, the tail's output norm and output matrix (or the token
 * embedding when the output is tied to it), and the small tables every
 * layer shares; never the layers of other windows. They cost that much RAM
 * (qor_stage_locked_bytes), which the system may then not reclaim, and
 * reading them in now takes as long as reading them from disk. The lock
 * counts against the process's limit on locked memory (RLIMIT_MEMLOCK:
 * ulimit -l, LimitMEMLOCK for a service; on Windows the working set is
 * raised to hold it). On failure nothing stays locked, the stage works as
 * before, and the message says why ("stage: failed to lock the weights in
 * memory: ...", with the bytes needed and the limit when the limit is the
 * cause). A stage already locked returns 0. The lock is released by
 * qor_stage_destroy. */
QOR_API int32_t qor_stage_lock_weights(qor_stage stage, char * err, size_t err_size);
/* The bytes qor_stage_lock_weights holds locked (whole pages), 0 when none. */
QOR_API int64_t qor_stage_locked_bytes(qor_stage stage);

/* ------------------------------------------------------------------------
 * Trainer family: diagnostics, LoRA training, shard preparation, averaging.
 * Trainer messages carry no prefix; where a message ends in ": " the
 * offending path follows.
 * ---------------------------------------------------------------------- */

/* "qor-trainer 1 (chunk 5b core)"; a constant the caller must not free. */
QOR_API const char * qor_trainer_version(void);

/* Process-wide diagnostics files, off until a path is given (null or "" turns
 * them off). The log file receives the backend's log texts (about 1 MiB per
 * period, a period running from one trainer creation to the next) and the
 * text of a fatal backend assertion; the stage-mark file always holds the
 * last training stage reached ("epoch-enter", "compute-done", "opt-done").
 * Files are created with mode 0600 and flushed to stable storage per write.
 * Not to be called while another thread runs a trainer function. */
QOR_API void qor_trainer_set_log_file(const char * path);
QOR_API void qor_trainer_set_stage_file(const char * path);
/* Rewrites the stage-mark file to hold exactly `text`. */
QOR_API void qor_stage_mark(const char * text);

/* The backend's log (llama.cpp and ggml, for every family: model loads,
 * contexts, training) as texts with their level. By default the backend
 * writes them to standard error; with a callback set, each text goes to the
 * callback instead (and to the trainer's log file as well while one is set).
 * A text is usually one line with its "\n"; QOR_LOG_CONT continues the
 * previous text's line. Texts may arrive on the backend's compute threads.
 * A null callback restores the default. The return value is ignored. Not to
 * be called while another thread runs a library function. */
enum {
    QOR_LOG_DEBUG = 1,
    QOR_LOG_INFO  = 2,
    QOR_LOG_WARN  = 3,
    QOR_LOG_ERROR = 4,
    QOR_LOG_CONT  = 5
};
typedef int32_t (*qor_log_callback)(void * user_data, int32_t level, const char * text);
QOR_API void qor_set_log_callback(qor_log_callback callback, void * user_data);

typedef struct qor_trainer qor_trainer;

/* The caller's training request. */
typedef struct qor_trainer_spec {
    const char * base_model_path;  /* GGUF base model */
    const char * adapter_in_path;  /* LoRA adapter file to continue training */
    const char * shard_path;       /* shard file (qor_prepare_shard) */
    int32_t reserved;              /* not read */
    int32_t steps;                 /* steps per qor_trainer_run; > 0 */
    int32_t batch_size;            /* rows per step and per evaluation group; > 0 */
    /* AdamW, used unchanged; creation refuses what the optimiser cannot take:
     * learning_rate <= 0, betas or weight_decay outside [0, 1], adam_eps < 0, NaN. */
    float   learning_rate;
    float   adam_beta1;
    float   adam_beta2;
    float   adam_eps;
    float   weight_decay;
    int32_t n_threads;             /* <= 0: 4; at most 512 */
} qor_trainer_spec;

/* Five statistics over every value of the adapter's A and B tensors. */
typedef struct qor_adapter_signature {
    double  mean;
    double  std_dev;     /* population standard deviation */
    double  mean_abs;
    double  mean_abs_b;  /* over the B tensors only; 0 when they hold no values */
    int64_t n_values;
} qor_adapter_signature;

/* What a run reports. */
typedef struct qor_trainer_summary {
    int32_t  losses_recorded;  /* losses recorded by every run so far */
    uint64_t steps_done;       /* steps since creation */
    float    loss_head_mean;   /* mean of the first five recorded losses (all when fewer; 0 when none) */
    float    loss_tail_mean;   /* mean of the last five */
    double   elapsed_seconds;  /* this run call */
    qor_adapter_signature signature;  /* after the run; zero when it cannot be computed */
} qor_trainer_summary;

/* Called after each step of a run: step counts from 1 within the run, total
 * is the request's steps (qor_trainer_spec.steps). Non-zero stops the run. */
typedef int32_t (*qor_trainer_step_callback)(void * user_data, int32_t step, int32_t total, float loss);

/* Loads the shard, the base model (CPU only) and the adapter, and prepares
 * the optimiser. Null on failure, with the message in err. A shard whose
 * token ids or pad token fall outside the model's vocabulary is refused. */
QOR_API qor_trainer * qor_trainer_create(const qor_trainer_spec * spec, char * err, size_t err_size);
QOR_API void          qor_trainer_destroy(qor_trainer * trainer);

/* One optimiser step on the next window of the training token stream. */
QOR_API int32_t qor_trainer_step(qor_trainer * trainer, float * loss_out);
/* spec.steps steps; 0 when all ran, 1 when on_step stopped the run, -1 on
 * failure. on_step and summary may be null. */
QOR_API int32_t qor_trainer_run(qor_trainer * trainer, qor_trainer_step_callback on_step, void * user_data,
                                qor_trainer_summary * summary);
/* Loss over the evaluation rows, grouped and filled like training windows. */
QOR_API int32_t qor_trainer_eval(qor_trainer * trainer, float * loss_out);
/* Mean negative log-likelihood per predicted token (nats), each evaluation
 * row scored on its own in a 64-position context; rows of more than 64 real
 * tokens do not fit that context and are left out. */
QOR_API int32_t qor_trainer_eval_isolated(qor_trainer * trainer, float * loss_out);

/* What qor_trainer_export returns for an adapter holding a NaN or infinite
 * value: the training diverged (a lower learning rate helps). */
enum {
    QOR_TRAINER_NOT_FINITE = -2
};

/* Writes the current adapter: the starting file's metadata and tensor names,
 * the trained values. The starting file must still exist. 0 on success;
 * QOR_TRAINER_NOT_FINITE when a value is NaN or infinite; -1 on any other
 * failure. On failure nothing is written: a file at out_path stays as it
 * was. */
QOR_API int32_t qor_trainer_export(qor_trainer * trainer, const char * out_path);
QOR_API int32_t qor_trainer_signature(qor_trainer * trainer, qor_adapter_signature * out);

/* Turns a JSONL file of {"text": ...} lines into a shard: examples of 1 to 64
 * tokens, steps * batch_size training rows in a seeded shuffled order, every
 * example once as an evaluation row. When the vocabulary has no padding
 * token, its end-of-sequence token pads the rows. */
QOR_API int32_t qor_prepare_shard(const char * base_model_path, const char * texts_path,
                                  const char * out_shard_path, uint32_t seed, int32_t steps,
                                  int32_t batch_size, char * err, size_t err_size);

/* Formats of a texts file for qor_prepare_texts. */
enum {
    QOR_TEXTS_JSONL      = 0,  /* one {"text": ...} object per line */
    QOR_TEXTS_LINES      = 1,  /* one text per line */
    QOR_TEXTS_PARAGRAPHS = 2   /* texts separated by blank lines; the lines of one are joined by a blank */
};

/* What qor_prepare_texts did with the texts it read. */
typedef struct qor_texts_report {
    uint64_t read;     /* non-empty texts read */
    uint64_t split;    /* texts of more than 64 tokens split into pieces */
    uint64_t pieces;   /* pieces those texts became */
    uint64_t kept;     /* texts and pieces written */
    uint64_t skipped;  /* texts left out: without tokens, or too long when drop_long */
} qor_texts_report;

/* Reads a texts file in one of the QOR_TEXTS_* formats and writes the texts
 * as a JSONL file for qor_prepare_shard, every one of 1 to 64 tokens of the
 * model's tokenizer (counted as qor_prepare_shard counts them): a longer text
 * is split into pieces at word boundaries (inside a word only when one word
 * alone is longer), or left out when drop_long is non-zero. A malformed
 * JSONL line fails the call with its line number. report may be null. */
QOR_API int32_t qor_prepare_texts(const char * base_model_path, const char * texts_path, int32_t format,
                                  int32_t drop_long, const char * out_texts_path, qor_texts_report * report,
                                  char * err, size_t err_size);

/* out = weight_a * A + weight_b * B, tensor by tensor (F32 adapters with the
 * same tensor names); the metadata and tensor order are those of A. */
QOR_API int32_t qor_adapter_average(const char * adapter_a, const char * adapter_b, float weight_a,
                                    float weight_b, const char * out_path, char * err, size_t err_size);

/* ------------------------------------------------------------------------
 * Chat family: one conversation with one local model. The session keeps the
 * conversation in the model's memory and feeds each turn's new text only.
 * Messages begin with "chat: ".
 * ---------------------------------------------------------------------- */

typedef struct qor_chat_impl * qor_chat;

/* Receives each piece of a reply as it is generated: whole UTF-8 sequences,
 * except that the last call of a reply may end inside one. The bytes are not
 * terminated and stay valid during the call only. Non-zero stops the reply. */
typedef int32_t (*qor_chat_piece_fn)(void * user_data, const char * piece, int32_t len);

/* n_ctx, n_threads <= 0: 4096 and 4. Default sampling, no GPU. */
QOR_API qor_chat qor_chat_create(const char * model_path, int32_t n_ctx, int32_t n_threads,
                                 char * err, size_t err_size);
/* sampling may be null (defaults). No GPU. */
QOR_API qor_chat qor_chat_create_with_sampling(const char * model_path, int32_t n_ctx, int32_t n_threads,
                                               const qor_chat_sampling * sampling,
                                               char * err, size_t err_size);
/* n_gpu_layers > 0 offloads that many layers to the first GPU; without a GPU,
 * or when the GPU cannot take the model, the session runs on the CPU. */
QOR_API qor_chat qor_chat_create_with_sampling_gpu(const char * model_path, int32_t n_ctx, int32_t n_threads,
                                                   const qor_chat_sampling * sampling, int32_t n_gpu_layers,
                                                   char * err, size_t err_size);
/* As qor_chat_create_with_sampling_gpu, with the chat template given:
 * chat_template is a template name llama.cpp knows (e.g. "chatml", "llama2")
 * or the text of a template it recognises; null or empty takes the model's
 * own. Lets a model that carries no template hold a conversation. */
QOR_API qor_chat qor_chat_create_with_template(const char * model_path, int32_t n_ctx, int32_t n_threads,
                                               const qor_chat_sampling * sampling, int32_t n_gpu_layers,
                                               const char * chat_template, char * err, size_t err_size);
/* Remote-server placement is not built into this engine: always null. */
QOR_API qor_chat qor_chat_create_with_sampling_rpc(const char * model_path, int32_t n_ctx, int32_t n_threads,
                                                   const qor_chat_sampling * sampling, const char * servers,
                                                   int32_t n_gpu_layers, char * err, size_t err_size);
QOR_API int32_t  qor_rpc_available(void);
QOR_API void     qor_chat_destroy(qor_chat chat);

/* Where the layers went. Any out-pointer may be null; device receives the
 * GPU's name ("" when none). -1 for a null handle. */
QOR_API int32_t qor_chat_offload_info(qor_chat chat, int32_t * requested, int32_t * offloaded,
                                      int32_t * n_layer, char * device, size_t device_size);
/* The devices the model is placed on, names joined by ",". */
QOR_API int32_t qor_chat_rpc_split_info(qor_chat chat, int32_t * n_devices, char * names, size_t names_size);

/* Text appended to the system message. It takes effect at once on a session
 * that has not replied yet, otherwise at the next reset. */
QOR_API void qor_chat_set_tool_manual(qor_chat chat, const char * tool_manual);
/* Starts the conversation afresh; the tool manual and the adapter stay. */
QOR_API void qor_chat_reset(qor_chat chat);

/* Adds a user message and generates the reply (at most 1024 tokens),
 * streaming it through on_piece (may be null). Returns 0 when the reply ended
 * by itself, 1 when on_piece or qor_chat_stop ended it, -1 on failure. */
QOR_API int32_t qor_chat_send(qor_chat chat, const char * user_text, qor_chat_piece_fn on_piece,
                              void * user_data, char * err, size_t err_size);
/* Ends the running qor_chat_send after its current token. Safe from any
 * thread, including a signal handler. A stop made before a send is ignored. */
QOR_API void qor_chat_stop(qor_chat chat);

/* Attaches the LoRA adapter file at full strength in place of the current one;
 * null or "" removes it. Every call starts the conversation afresh, and a
 * failure leaves the session with no adapter. */
QOR_API int32_t qor_chat_apply_adapter(qor_chat chat, const char * adapter_path, char * err, size_t err_size);

#ifdef __cplusplus
}
#endif

#endif /* QOR_TRAINER_H */
