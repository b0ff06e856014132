// GPU choice at creation and the two placement queries.

#include "chat/chat_placement.h"
#include "chat/chat_impl.h"

#include "ggml-backend.h"
#include "llama-qor-devices.h"

#include <cstdio>

gpu_choice choose_gpu(int32_t n_gpu_layers) {
    gpu_choice choice;
    if (n_gpu_layers <= 0) {
        return choice;
    }
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        ggml_backend_dev_t dev = ggml_backend_dev_get(i);
        const enum ggml_backend_dev_type type = ggml_backend_dev_type(dev);
        if (type == GGML_BACKEND_DEVICE_TYPE_GPU || type == GGML_BACKEND_DEVICE_TYPE_IGPU) {
            const char * name = ggml_backend_dev_name(dev);
            choice.device   = name != nullptr && name[0] != '\0' ? name : "GPU";
            choice.n_layers = n_gpu_layers;
            break;
        }
    }
    return choice;
}

extern "C" int32_t qor_chat_offload_info(qor_chat chat, int32_t * requested, int32_t * offloaded,
                                         int32_t * n_layer, char * device, size_t device_size) {
    if (chat == nullptr || chat->model == nullptr) {
        return -1;
    }
    if (requested != nullptr) *requested = chat->gpu_layers_requested;
    if (offloaded != nullptr) *offloaded = chat->gpu_layers_offloaded;
    if (n_layer != nullptr)   *n_layer   = llama_model_n_layer(chat->model);
    if (device != nullptr && device_size > 0) {
        snprintf(device, device_size, "%s", chat->gpu_device.c_str());
    }
    return 0;
}

extern "C" int32_t qor_chat_rpc_split_info(qor_chat chat, int32_t * n_devices, char * names, size_t names_size) {
    if (chat == nullptr || chat->model == nullptr) {
        return -1;
    }
    const int32_t count = llama_model_n_devices(chat->model);
    if (n_devices != nullptr) {
        *n_devices = count;
    }
    if (names != nullptr && names_size > 0) {
        std::string joined;
        for (int32_t i = 0; i < count; ++i) {
            ggml_backend_dev_t dev = llama_model_get_device(chat->model, i);
            const char * name = dev != nullptr ? ggml_backend_dev_name(dev) : nullptr;
            if (i > 0) {
                joined += ",";
            }
            joined += name != nullptr ? name : "?";
        }
        snprintf(names, names_size, "%s", joined.c_str());
    }
    return 0;
}
