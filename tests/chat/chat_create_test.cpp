// Creation: argument defaults, the sampler chain, placement, the display
// name and identity, the template gate and the failure messages.

#include "chat_test_support.h"
#include "files/utf8_path.h"

#include "ggml-backend.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <filesystem>

namespace fs = std::filesystem;

static const std::string chatml_llama = test_model("tiny-llama-chatml.gguf");

static std::string identity_for(const std::string & name) {
    return "You are " + name + ", a helpful AI assistant running entirely on this device. "
           "When asked who or what you are, identify yourself as " + name + ".";
}

static std::vector<std::string> stage_names(const llama_sampler * chain) {
    std::vector<std::string> names;
    for (int i = 0; i < llama_sampler_chain_n(chain); ++i) {
        names.push_back(llama_sampler_name(llama_sampler_chain_get(const_cast<llama_sampler *>(chain), i)));
    }
    return names;
}

static bool machine_has_gpu() {
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        const auto type = ggml_backend_dev_type(ggml_backend_dev_get(i));
        if (type == GGML_BACKEND_DEVICE_TYPE_GPU || type == GGML_BACKEND_DEVICE_TYPE_IGPU) {
            return true;
        }
    }
    return false;
}

TEST(ChatCreate, FreshSessionHoldsTheIdentityAndNothingElse) {
    char err[128] = "untouched";
    qor_chat_ptr chat(qor_chat_create(chatml_llama.c_str(), 0, 0, err, sizeof(err)));
    ASSERT_NE(chat, nullptr) << err;
    EXPECT_STREQ(err, "untouched"); // success leaves the buffer alone

    EXPECT_EQ(chat->arch, "llama");
    EXPECT_FALSE(chat->chat_template.empty());
    EXPECT_EQ(chat->identity, identity_for("Tiny Llama Chat"));
    ASSERT_EQ(chat->history.size(), 1u);
    EXPECT_EQ(chat->history[0].role, "system");
    EXPECT_EQ(chat->history[0].content, chat->identity);
    EXPECT_EQ(chat->n_past, 0);
    EXPECT_FALSE(chat->primed);
    EXPECT_TRUE(chat->rendered.empty());
    EXPECT_TRUE(chat->tool_manual.empty());
    EXPECT_EQ(chat->adapter, nullptr);
    EXPECT_FALSE(chat->stop_requested.load());
}

TEST(ChatCreate, NonPositiveSizesTakeTheDefaults) {
    struct Case { int32_t n_ctx, n_threads, want_ctx, want_threads; };
    const Case cases[] = {
        {   0,  0, 4096, 4 },
        { -7, -2, 4096, 4 },
        { 300,  3,  512, 3 }, // the dependency pads the context; the field follows it
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.n_ctx);
        qor_chat_ptr chat(qor_chat_create(chatml_llama.c_str(), c.n_ctx, c.n_threads, nullptr, 0));
        ASSERT_NE(chat, nullptr);
        EXPECT_EQ(chat->n_ctx, c.want_ctx);
        EXPECT_EQ((int32_t) llama_n_ctx(chat->ctx), chat->n_ctx);
        EXPECT_EQ(llama_n_threads(chat->ctx), c.want_threads);
        EXPECT_EQ(llama_n_threads_batch(chat->ctx), c.want_threads);
    }
}

TEST(ChatCreate, SamplerChainFollowsTheSettings) {
    const std::vector<std::string> defaults = { "penalties", "top-k", "top-p", "temp", "dist" };
    {
        qor_chat_ptr chat(qor_chat_create(chatml_llama.c_str(), 0, 0, nullptr, 0));
        ASSERT_NE(chat, nullptr);
        EXPECT_EQ(stage_names(chat->sampler), defaults);
    }
    struct Case { qor_chat_sampling s; std::vector<std::string> want; };
    const Case cases[] = {
        { { 0.0f, 0.9f, 40, 0.05f, 1.1f }, { "penalties", "top-k", "top-p", "min-p", "greedy" } },
        { { 0.0f, 0.0f,  0, 0.0f,  0.0f }, { "greedy" } },
        { { 0.8f, 1.0f, -5, 0.0f,  0.9f }, { "penalties", "temp", "dist" } },
        { { 0.8f, 0.5f,  0, 0.0f,  1.0f }, { "top-p", "temp", "dist" } },
    };
    for (const Case & c : cases) {
        qor_chat_ptr chat(qor_chat_create_with_sampling(chatml_llama.c_str(), 0, 0, &c.s, nullptr, 0));
        ASSERT_NE(chat, nullptr);
        EXPECT_EQ(stage_names(chat->sampler), c.want);
    }
    qor_chat_ptr null_record(qor_chat_create_with_sampling(chatml_llama.c_str(), 0, 0, nullptr, nullptr, 0));
    ASSERT_NE(null_record, nullptr);
    EXPECT_EQ(stage_names(null_record->sampler), defaults);
}

TEST(ChatCreate, GpuRequestWithoutGpuRunsOnTheCpu) {
    if (machine_has_gpu()) {
        GTEST_SKIP() << "this machine has a GPU";
    }
    struct Case { int32_t asked, want_requested; };
    for (const Case & c : { Case{ -3, 0 }, Case{ 0, 0 }, Case{ 5, 5 } }) {
        SCOPED_TRACE(c.asked);
        qor_chat_ptr chat(qor_chat_create_with_sampling_gpu(chatml_llama.c_str(), 0, 0, nullptr, c.asked, nullptr, 0));
        ASSERT_NE(chat, nullptr);
        int32_t requested = -1, offloaded = -1, n_layer = -1;
        char device[32] = "stale";
        EXPECT_EQ(qor_chat_offload_info(chat.get(), &requested, &offloaded, &n_layer, device, sizeof(device)), 0);
        EXPECT_EQ(requested, c.want_requested);
        EXPECT_EQ(offloaded, 0);
        EXPECT_EQ(n_layer, 4);
        EXPECT_STREQ(device, "");

        int32_t n_devices = -1;
        char names[32] = "stale";
        EXPECT_EQ(qor_chat_rpc_split_info(chat.get(), &n_devices, names, sizeof(names)), 0);
        EXPECT_EQ(n_devices, 0);
        EXPECT_STREQ(names, "");
        // null out-pointers are allowed
        EXPECT_EQ(qor_chat_offload_info(chat.get(), nullptr, nullptr, nullptr, nullptr, 0), 0);
        EXPECT_EQ(qor_chat_rpc_split_info(chat.get(), nullptr, nullptr, 0), 0);
    }
}

TEST(ChatCreate, QueriesRefuseANullHandle) {
    int32_t value = 42;
    char buf[8] = "keep";
    EXPECT_EQ(qor_chat_offload_info(nullptr, &value, &value, &value, buf, sizeof(buf)), -1);
    EXPECT_EQ(qor_chat_rpc_split_info(nullptr, &value, buf, sizeof(buf)), -1);
    EXPECT_EQ(value, 42);
    EXPECT_STREQ(buf, "keep");
    qor_chat_destroy(nullptr);
}

TEST(ChatCreate, FailuresNameTheirCause) {
    struct Case { const char * path; int32_t n_ctx; std::string want; int32_t n_threads = 0; };
    // (a context the dependency cannot create is not provoked here: asking
    // for an impossible size makes it allocate gigabytes before it gives up)
    const std::string no_template = test_model("tiny-llama.gguf");
    const Case cases[] = {
        { nullptr,                 0, "chat: model path is empty" },
        { "",                      0, "chat: model path is empty" },
        { "/nonexistent/m.gguf",   0, "chat: failed to load model: /nonexistent/m.gguf" },
        { no_template.c_str(),     0, "chat: this model carries no chat template" },
        { chatml_llama.c_str(),    0, "chat: n_threads is above 512", INT32_MAX },  // more than ggml's most
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.want);
        char err[128] = "";
        EXPECT_EQ(qor_chat_create_with_sampling(c.path, c.n_ctx, c.n_threads, nullptr, err, sizeof(err)), nullptr);
        EXPECT_EQ(std::string(err), c.want);

        char untouched[16] = "untouched";
        EXPECT_EQ(qor_chat_create_with_sampling(c.path, c.n_ctx, c.n_threads, nullptr, untouched, 0), nullptr);
        EXPECT_STREQ(untouched, "untouched");
        EXPECT_EQ(qor_chat_create(c.path, c.n_ctx, c.n_threads, nullptr, 0), nullptr);
    }
    char small[10];
    EXPECT_EQ(qor_chat_create("", 0, 0, small, sizeof(small)), nullptr);
    EXPECT_STREQ(small, "chat: mod"); // truncated and terminated
}

TEST(ChatCreate, RemotePlacementIsNotBuiltIn) {
    EXPECT_EQ(qor_rpc_available(), 0);
    char err[64] = "";
    EXPECT_EQ(qor_chat_create_with_sampling_rpc(chatml_llama.c_str(), 0, 0, nullptr, "host:50052", 0,
                                                err, sizeof(err)), nullptr);
    EXPECT_STREQ(err, "RPC not built into this engine");
}

// A model file under another path: a symbolic link, or on Windows (where
// making one needs a privilege) a copy.
static void place_model(const std::string & target, const std::string & at) {
#ifdef _WIN32
    fs::copy_file(utf8_path(target), utf8_path(at), fs::copy_options::overwrite_existing);
#else
    fs::create_symlink(target, at);
#endif
}

TEST(ChatCreate, InstructInThePathIsAddedToTheName) {
    ScratchDir dir;
    const std::string named = std::string(QOR_CHAT_MODELS_DIR) + "/llama-instruct-name.gguf";
    struct Case { std::string folder, file, target, want; };
    const Case cases[] = {
        { "Models/INSTRUCT-v1", "chat.gguf",      chatml_llama, "Tiny Llama Chat Instruct" },
        { "models",             "chat-Instruct.gguf", chatml_llama, "Tiny Llama Chat Instruct" },
        { "models",             "chat.gguf",      chatml_llama, "Tiny Llama Chat" },
        { "instruct",           "chat.gguf",      named,        "Tiny instruct Chat" },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.folder + "/" + c.file);
        fs::create_directories(dir.file(c.folder));
        const std::string link = dir.file(c.folder + "/" + c.file);
        fs::remove(link);
        place_model(c.target, link);
        qor_chat_ptr chat = open_chat(link);
        ASSERT_NE(chat, nullptr);
        EXPECT_EQ(chat->identity, identity_for(c.want));
    }
}

TEST(ChatCreate, ModelWithoutNameIsCalledByItsDescription) {
    ScratchDir dir;
    GgufEdit edit;
    edit.drop = { "general.name" };
    const std::string unnamed = dir.file("unnamed.gguf");
    copy_gguf(chatml_llama, unnamed, edit);

    qor_chat_ptr chat = open_chat(unnamed);
    ASSERT_NE(chat, nullptr);
    char desc[128];
    llama_model_desc(chat->model, desc, sizeof(desc));
    ASSERT_GT(std::strlen(desc), 0u);
    EXPECT_EQ(chat->identity, identity_for(desc));

    fs::create_directories(dir.file("instruct"));
    place_model(unnamed, dir.file("instruct/m.gguf"));
    qor_chat_ptr tuned = open_chat(dir.file("instruct/m.gguf"));
    ASSERT_NE(tuned, nullptr);
    EXPECT_EQ(tuned->identity, identity_for(std::string(desc) + " Instruct"));
}

TEST(ChatCreate, OnlyQwen2AndQwen3MayGoWithoutATemplate) {
    ScratchDir dir;
    GgufEdit vl3;
    vl3.arch = "qwen3vl";
    vl3.set_i32_arr = { { "qwen3vl.rope.dimension_sections", { 4, 2, 2, 0 } } };
    copy_gguf(test_model("tiny-qwen3.gguf"), dir.file("qwen3vl.gguf"), vl3);
    GgufEdit vl2;
    vl2.arch = "qwen2vl";
    vl2.set_i32_arr = { { "qwen2vl.rope.dimension_sections", { 4, 2, 2, 0 } } };
    copy_gguf(test_model("tiny-qwen2.gguf"), dir.file("qwen2vl.gguf"), vl2);

    struct Case { std::string path, arch; bool accepted; };
    const Case cases[] = {
        { test_model("tiny-qwen2.gguf"), "qwen2",   true },
        { test_model("tiny-qwen3.gguf"), "qwen3",   true },
        { test_model("tiny-llama.gguf"), "llama",   false },
        { dir.file("qwen3vl.gguf"),      "qwen3vl", false }, // begins with "qwen3" but is not it
        { dir.file("qwen2vl.gguf"),      "qwen2vl", false },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.arch);
        char err[128] = "";
        qor_chat_ptr chat(qor_chat_create(c.path.c_str(), 0, 0, err, sizeof(err)));
        if (c.accepted) {
            ASSERT_NE(chat, nullptr) << err;
            EXPECT_EQ(chat->arch, c.arch);
            EXPECT_TRUE(chat->chat_template.empty());
        } else {
            EXPECT_EQ(chat, nullptr);
            EXPECT_STREQ(err, "chat: this model carries no chat template");
        }
    }
}
