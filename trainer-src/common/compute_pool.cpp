#include "common/compute_pool.h"

#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "llama.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#ifdef __linux__
#include <sched.h>
#endif

namespace {

// The CPU backend's thread-pool functions, looked up by name: the backend
// may be a module loaded at run time rather than part of this library.
struct pool_functions {
    decltype(ggml_threadpool_new)         * make     = nullptr;
    decltype(ggml_threadpool_free)        * release  = nullptr;
    decltype(ggml_threadpool_set_poll_us) * set_spin = nullptr;
};

const pool_functions & cpu_pool_functions() {
    static const pool_functions fns = [] {
        pool_functions f;
        ggml_backend_reg_t reg = ggml_backend_reg_by_name("CPU");
        if (reg != nullptr) {
            f.make     = (decltype(f.make)) ggml_backend_reg_get_proc_address(reg, "ggml_threadpool_new");
            f.release  = (decltype(f.release)) ggml_backend_reg_get_proc_address(reg, "ggml_threadpool_free");
            f.set_spin = (decltype(f.set_spin)) ggml_backend_reg_get_proc_address(reg, "ggml_threadpool_set_poll_us");
        }
        if (f.make == nullptr || f.release == nullptr || f.set_spin == nullptr) {
            f = pool_functions(); // all or nothing
        }
        return f;
    }();
    return fns;
}

} // namespace

// QOR_SPIN_US, when it holds a whole number of microseconds, replaces the
// caller's default. Processes that share few cores with others (a test
// suite run side by side) set 0: a thread spinning at a barrier would keep
// the core from the preempted thread it waits for.
static int32_t spin_from_environment(int32_t fallback) {
    const char * text = std::getenv("QOR_SPIN_US");
    if (text == nullptr || *text == '\0') {
        return fallback;
    }
    char * end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || value < 0 || value > INT32_MAX) {
        return fallback;
    }
    return (int32_t) value;
}

#ifdef __linux__
// When the process may run on exactly as many cores as the pool has threads
// (started under taskset for that count), each worker keeps one of them.
// Processes that share those cores (the stages of a pipeline on one machine,
// of which one computes at a time) then never stack two computing threads
// on one core while another core holds only idle ones. The calling thread
// keeps its cores (pinning it would pin every thread it starts later).
static void pin_one_thread_per_core(ggml_threadpool_params & tpp, const cpu_set_t & allowed) {
    if (CPU_COUNT(&allowed) != tpp.n_threads || tpp.n_threads < 2) {
        return;
    }
    for (int c = 0; c < CPU_SETSIZE && c < GGML_MAX_N_THREADS; ++c) {
        tpp.cpumask[c] = CPU_ISSET(c, &allowed) != 0;
    }
    tpp.strict_cpu = true;
}
#endif

int32_t pool_spin_us(int32_t spin_us) { return spin_from_environment(spin_us); }

ggml_threadpool * make_compute_pool(int32_t n_threads, int32_t spin_us) {
    spin_us = pool_spin_us(spin_us);
    const pool_functions & fns = cpu_pool_functions();
    if (fns.make == nullptr) {
        return nullptr; // the context then makes a pool for every graph itself
    }
    ggml_threadpool_params tpp = ggml_threadpool_params_default(n_threads);
    tpp.poll = 0; // no polling by rounds: the bound in time is the only one
#ifdef __linux__
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    const bool known = sched_getaffinity(0, sizeof allowed, &allowed) == 0;
    if (known && std::getenv("QOR_NO_PIN") == nullptr) {
        pin_one_thread_per_core(tpp, allowed);
    }
    ggml_threadpool * pool = fns.make(&tpp);
    if (known && tpp.strict_cpu) {
        sched_setaffinity(0, sizeof allowed, &allowed); // the pool pinned its caller to the last core
    }
#else
    ggml_threadpool * pool = fns.make(&tpp);
#endif
    if (pool != nullptr) {
        set_compute_pool_spin(pool, spin_us);
    }
    return pool;
}

void attach_compute_pool(llama_context * ctx, ggml_threadpool * pool) {
    if (pool != nullptr) {
        llama_attach_threadpool(ctx, pool, pool);
    }
}

llama_context * make_context_with_pool(llama_model * model, const llama_context_params & params,
                                       ggml_threadpool *& pool, int32_t spin_us) {
    pool = nullptr;
    llama_context * ctx = llama_init_from_model(model, params);
    if (ctx != nullptr) {
        pool = make_compute_pool(params.n_threads, spin_us);
        attach_compute_pool(ctx, pool);
    }
    return ctx;
}

void set_compute_pool_spin(ggml_threadpool * pool, int32_t spin_us) {
    cpu_pool_functions().set_spin(pool, spin_us > 0 ? (uint32_t) spin_us : 0u);
}

void free_compute_pool(ggml_threadpool * pool) {
    if (pool != nullptr) {
        cpu_pool_functions().release(pool);
    }
}
