// Creating and destroying chat sessions, and the remote-server stubs.

#include "chat/chat_impl.h"
#include "backend/backend_modules.h"
#include "chat/chat_identity.h"
#include "chat/chat_placement.h"
#include "common/compute_pool.h"
#include "common/error_text.h"
#include "common/sampler_chain.h"
#include "files/model_check.h"

#include <memory>
#include <string>

static constexpr int32_t default_n_ctx = 4096;

// Holds a session under construction: a failure releases what it holds.
struct chat_destroyer {
    void operator()(qor_chat_impl * chat) const { qor_chat_destroy(chat); }
};

static llama_model * load_model(const char * path, int32_t n_gpu_layers) {
    llama_model_params mp = llama_model_default_params();
    mp.n_gpu_layers = n_gpu_layers;
    return llama_model_load_from_file(path, mp);
}

// Loads the model on the chosen GPU, falling back to the CPU when the GPU
// cannot take it. Fills the placement fields.
static bool load_placed_model(qor_chat_impl * chat, const char * path, int32_t n_gpu_layers) {
    const gpu_choice gpu = choose_gpu(n_gpu_layers);
    chat->model = load_model(path, gpu.n_layers);
    if (chat->model == nullptr && gpu.n_layers > 0) {
        chat->model = load_model(path, 0);
        return chat->model != nullptr; // on the CPU: nothing offloaded, no device
    }
    if (chat->model != nullptr && gpu.n_layers > 0) {
        const int32_t n_layer = llama_model_n_layer(chat->model);
        chat->gpu_layers_offloaded = gpu.n_layers < n_layer ? gpu.n_layers : n_layer;
        chat->gpu_device           = gpu.device;
    }
    return chat->model != nullptr;
}

static std::string meta_text(const llama_model * model, const char * key, size_t cap) {
    std::vector<char> buf(cap, '\0');
    if (llama_model_meta_val_str(model, key, buf.data(), buf.size()) < 0) {
        return "";
    }
    return buf.data();
}

// A template given by the caller must be one the renderer knows: tried on
// one message before the session is made.
static bool template_renders(const std::string & tmpl) {
    const llama_chat_message probe = { "user", "hello" };
    return llama_chat_apply_template(tmpl.c_str(), &probe, 1, true, nullptr, 0) > 0;
}

static qor_chat qor_chat_create_impl(const char * model_path, int32_t n_ctx, int32_t n_threads,
                                     const qor_chat_sampling * sampling, int32_t n_gpu_layers,
                                     const char * chat_template, char * err, size_t err_size) {
    if (model_path == nullptr || model_path[0] == '\0') {
        fail(err, err_size, "chat: model path is empty");
        return nullptr;
    }
    if (n_threads > max_n_threads) {
        fail(err, err_size, ("chat: n_threads is above " + std::to_string(max_n_threads)).c_str());
        return nullptr;
    }
    if (n_ctx <= 0)     n_ctx     = default_n_ctx;
    if (n_threads <= 0) n_threads = default_n_threads;
    const qor_chat_sampling settings = sampling != nullptr ? *sampling : default_sampling();

    // values llama.cpp would assert on are refused here, with the reason
    const std::string bad = check_model_file(model_path, /*vocab_only =*/ false);
    if (!bad.empty()) {
        fail(err, err_size, (std::string("chat: failed to load model: ") + model_path + ": " + bad).c_str());
        return nullptr;
    }

    load_backends();

    std::unique_ptr<qor_chat_impl, chat_destroyer> chat(new qor_chat_impl());
    chat->gpu_layers_requested = n_gpu_layers >= 0 ? n_gpu_layers : 0;
    if (!load_placed_model(chat.get(), model_path, n_gpu_layers)) {
        fail2(err, err_size, "chat: failed to load model: ", model_path);
        return nullptr;
    }
    chat->vocab    = llama_model_get_vocab(chat->model);
    chat->identity = identity_text(model_display_name(chat->model, model_path));
    chat->arch     = meta_text(chat->model, "general.architecture", 64);
    const char * tmpl = llama_model_chat_template(chat->model, nullptr);
    chat->chat_template = tmpl != nullptr ? tmpl : "";
    if (chat_template != nullptr && chat_template[0] != '\0') {
        if (!template_renders(chat_template)) {
            fail(err, err_size, "chat: unknown chat template (neither a template name nor a template text llama.cpp knows)");
            return nullptr;
        }
        chat->chat_template = chat_template;
    }

    if (chat->chat_template.empty() && !is_chatml_arch(chat->arch)) {
        fail(err, err_size, "chat: this model carries no chat template");
        return nullptr;
    }

    llama_context_params cp = llama_context_default_params();
    cp.n_ctx           = (uint32_t) n_ctx;
    cp.n_threads       = n_threads;
    cp.n_threads_batch = n_threads;
    chat->ctx = make_context_with_pool(chat->model, cp, chat->pool);
    if (chat->ctx == nullptr) {
        fail(err, err_size, "chat: failed to create context");
        return nullptr;
    }
    chat->n_ctx   = (int32_t) llama_n_ctx(chat->ctx);
    chat->sampler = make_sampler_chain(&settings, llama_vocab_n_tokens(chat->vocab));
    chat->history.push_back({ "system", effective_system(chat.get()) });
    return chat.release();
}

extern "C" qor_chat qor_chat_create(const char * model_path, int32_t n_ctx, int32_t n_threads,
                                    char * err, size_t err_size) {
    const qor_chat_sampling defaults = default_sampling();
    return qor_chat_create_impl(model_path, n_ctx, n_threads, &defaults, 0, nullptr, err, err_size);
}

extern "C" qor_chat qor_chat_create_with_sampling(const char * model_path, int32_t n_ctx, int32_t n_threads,
                                                  const qor_chat_sampling * sampling,
                                                  char * err, size_t err_size) {
    return qor_chat_create_impl(model_path, n_ctx, n_threads, sampling, 0, nullptr, err, err_size);
}

extern "C" qor_chat qor_chat_create_with_sampling_gpu(const char * model_path, int32_t n_ctx, int32_t n_threads,
                                                      const qor_chat_sampling * sampling, int32_t n_gpu_layers,
                                                      char * err, size_t err_size) {
    return qor_chat_create_impl(model_path, n_ctx, n_threads, sampling, n_gpu_layers, nullptr, err, err_size);
}

extern "C" qor_chat qor_chat_create_with_template(const char * model_path, int32_t n_ctx, int32_t n_threads,
                                                  const qor_chat_sampling * sampling, int32_t n_gpu_layers,
                                                  const char * chat_template, char * err, size_t err_size) {
    return qor_chat_create_impl(model_path, n_ctx, n_threads, sampling, n_gpu_layers, chat_template, err, err_size);
}

extern "C" qor_chat qor_chat_create_with_sampling_rpc(const char * model_path, int32_t n_ctx, int32_t n_threads,
                                                      const qor_chat_sampling * sampling, const char * servers,
                                                      int32_t n_gpu_layers, char * err, size_t err_size) {
    (void) model_path; (void) n_ctx; (void) n_threads; (void) sampling; (void) servers; (void) n_gpu_layers;
    fail(err, err_size, "RPC not built into this engine");
    return nullptr;
}

extern "C" int32_t qor_rpc_available(void) {
    return 0;
}

extern "C" void qor_chat_destroy(qor_chat chat) {
    if (chat == nullptr) {
        return;
    }
    // each free takes a null
    llama_sampler_free(chat->sampler);
    llama_free(chat->ctx);
    free_compute_pool(chat->pool);
    llama_adapter_lora_free(chat->adapter);
    llama_model_free(chat->model);
    delete chat; // the texts and the history go with the record
}
