// unique_ptr owners for the library's handles, in the manner of llama.cpp's
// llama-cpp.h (llama_model_ptr, llama_context_ptr, ...) and ggml-cpp.h
// (gguf_context_ptr, ...), which own llama.cpp's and ggml's.
#pragma once

#include "qor_trainer.h"

#include <memory>

struct qor_stage_deleter {
    void operator()(qor_stage stage) const { qor_stage_destroy(stage); }
};
struct qor_chat_deleter {
    void operator()(qor_chat chat) const { qor_chat_destroy(chat); }
};
struct qor_trainer_deleter {
    void operator()(qor_trainer * trainer) const { qor_trainer_destroy(trainer); }
};

typedef std::unique_ptr<qor_stage_impl, qor_stage_deleter> qor_stage_ptr;
typedef std::unique_ptr<qor_chat_impl, qor_chat_deleter> qor_chat_ptr;
typedef std::unique_ptr<qor_trainer, qor_trainer_deleter> qor_trainer_ptr;
