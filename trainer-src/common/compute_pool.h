#pragma once
// The CPU threads that compute a context's graphs.
//
// Every context the library makes gets a thread pool of its own size,
// attached for single and batched decodes. Between two graphs its idle
// workers poll for the next one for a bounded time and then sleep, so a
// context that waits for input (a pipeline stage between two tokens, a chat
// between two messages) holds no core once the bound has passed, while
// graphs that follow each other closely find the workers awake.

#include "llama.h"

#include <cstdint>

struct ggml_threadpool;

// How long idle workers poll before they sleep, unless the caller says otherwise.
constexpr int32_t default_spin_us = 1000;
// A pipeline stage's default: its next feed comes after the other stages'
// compute and the links, milliseconds to tens of milliseconds, and a worker
// that slept meanwhile wakes onto a cold core (a decode then cost up to twice
// as much here). A poller leaves its core as soon as another thread wants
// it, so stages that share cores lose nothing by it. (100 ms was tried: over
// delayed links some runs then stalled for a while, not seen at 30 ms.)
// Only Linux tells a poller that another thread wants its core; elsewhere a
// long poll on shared cores takes them from the stage that computes, so the
// stage keeps the short default there.
#if defined(__linux__)
constexpr int32_t default_stage_spin_us = 30000;
#else
constexpr int32_t default_stage_spin_us = default_spin_us;
#endif
// Threads of a context whose caller asks for none (zero or negative).
constexpr int32_t default_n_threads = 4;
// The most threads a context may ask for: ggml's own limit. A pool of
// far more cannot be made (ggml then writes through a null pointer), so
// the create functions refuse more.
constexpr int32_t max_n_threads = GGML_MAX_N_THREADS;

// A pool of n_threads (>= 1) polling for spin_us, or for what the environment
// variable QOR_SPIN_US says when set; null if it cannot be made. With 0 no
// thread spins at all, not even at the barriers inside a graph. On Linux a
// caller that may run on exactly n_threads (>= 2) cores gets each worker
// pinned to one of them (not when QOR_NO_PIN is set); the caller keeps its
// own cores.
ggml_threadpool * make_compute_pool(int32_t n_threads, int32_t spin_us);
// The bound a pool made with spin_us polls for: QOR_SPIN_US's when set.
int32_t pool_spin_us(int32_t spin_us);
// A context of `model` made with `params`, computing on a new pool of
// params.n_threads threads polling spin_us that lands in `pool` (null when
// none could be made). Null when the context cannot be made; `pool` is then
// null too. The caller frees the pool after the context.
llama_context * make_context_with_pool(llama_model * model, const llama_context_params & params,
                                       ggml_threadpool *& pool, int32_t spin_us = default_spin_us);
// Computes ctx's graphs on pool; with a null pool (none could be made) ctx
// keeps making threads for every graph itself.
void attach_compute_pool(llama_context * ctx, ggml_threadpool * pool);
// Changes how long the idle workers poll; negative means 0 (sleep at once).
void set_compute_pool_spin(ggml_threadpool * pool, int32_t spin_us);
// Frees the pool after every context using it was freed; null is a no-op.
void free_compute_pool(ggml_threadpool * pool);
