// Adapter averaging: the element-wise weighted sum, order and metadata of
// the first file, and each refusal with nothing written.

#include "trainer_fixture.h"

#include "ggml-cpp.h"
#include "gguf.h"

#include <gtest/gtest.h>

namespace {

// Writes an adapter-like file: the metadata of a LoRA adapter and the given
// F32 (or F16) tensors, in the given order; one dimension unless `rows` > 1.
struct Tensor { std::string name; std::vector<float> values; ggml_type type = GGML_TYPE_F32; int64_t rows = 1; };
void write_adapter(const std::string & path, const std::vector<Tensor> & tensors, float alpha = 4.0f) {
    gguf_context_ptr g(gguf_init_empty());
    gguf_set_val_str(g.get(), "general.type", "adapter");
    gguf_set_val_str(g.get(), "general.architecture", "llama");
    gguf_set_val_str(g.get(), "adapter.type", "lora");
    gguf_set_val_f32(g.get(), "adapter.lora.alpha", alpha);
    ggml_init_params ip = { 64 * ggml_tensor_overhead() + (1 << 16), nullptr, false };
    ggml_context_ptr ctx(ggml_init(ip));
    for (const Tensor & t : tensors) {
        ggml_tensor * x = ggml_new_tensor_2d(ctx.get(), t.type, (int64_t) t.values.size() / t.rows, t.rows);
        ggml_set_name(x, t.name.c_str());
        for (size_t i = 0; i < t.values.size(); ++i) {
            if (t.type == GGML_TYPE_F32) {
                ((float *) x->data)[i] = t.values[i];
            } else {
                ((ggml_fp16_t *) x->data)[i] = ggml_fp32_to_fp16(t.values[i]);
            }
        }
        gguf_add_tensor(g.get(), x);
    }
    ASSERT_TRUE(gguf_write_to_file(g.get(), path.c_str(), false));
}

class AdapterAverage : public ::testing::Test {
protected:
    ScratchDir dir;
    std::string a = dir.file("a.gguf"), b = dir.file("b.gguf"), out = dir.file("out.gguf");

    std::string average_error(float wa = 0.5f, float wb = 0.5f) {
        char err[256] = "";
        EXPECT_EQ(qor_adapter_average(a.c_str(), b.c_str(), wa, wb, out.c_str(), err, sizeof(err)), -1);
        EXPECT_FALSE(file_exists(out)) << "nothing written";
        return err;
    }
};

TEST_F(AdapterAverage, WeightedSumInFloat32InTheFirstFilesOrder) {
    write_adapter(a, { { "x.lora_a", { 1.0f, 0.1f, -3.0f } }, { "x.lora_b", { 1e8f, 2.0f } } }, 4.0f);
    write_adapter(b, { { "x.lora_b", { 1.0f, -2.0f } }, { "x.lora_a", { 0.2f, 0.3f, 3.0f } } }, 99.0f);
    char err[256] = "";
    ASSERT_EQ(qor_adapter_average(a.c_str(), b.c_str(), 0.5f, 0.5f, out.c_str(), err, sizeof(err)), 0) << err;
    const AdapterFile m(out), fa(a);
    EXPECT_EQ(m.names, (std::vector<std::string> { "x.lora_a", "x.lora_b" }));
    EXPECT_EQ(m.kv, fa.kv) << "metadata of the first adapter";
    const float wa = 0.5f, wb = 0.5f;
    const float x = 0.1f, y = 0.3f;
    EXPECT_EQ(m.tensor("x.lora_a"), (std::vector<float> { 0.6f, (float) (y * wb) + (float) (x * wa), 0.0f }));
    EXPECT_EQ(m.tensor("x.lora_b"), (std::vector<float> { 5e7f + 0.5f, 0.0f }));

    // 1 and 0 reproduce the first adapter bit for bit; other weights are used unchanged
    ASSERT_EQ(qor_adapter_average(a.c_str(), b.c_str(), 1.0f, 0.0f, out.c_str(), err, sizeof(err)), 0) << err;
    EXPECT_EQ(AdapterFile(out).values, fa.values);
    ASSERT_EQ(qor_adapter_average(a.c_str(), b.c_str(), 2.0f, -1.0f, out.c_str(), err, sizeof(err)), 0) << err;
    EXPECT_EQ(AdapterFile(out).tensor("x.lora_b"), (std::vector<float> { 2e8f - 1.0f, 6.0f }));
}

TEST_F(AdapterAverage, RealAdapterWithWeightsOneAndZeroIsTheFirstFile) {
    const std::string model = test_model("tiny-llama.gguf");
    make_adapter(model, a, 2, all_targets(), 1);
    make_adapter(model, b, 2, all_targets(), 2);
    char err[256] = "";
    ASSERT_EQ(qor_adapter_average(a.c_str(), b.c_str(), 1.0f, 0.0f, out.c_str(), err, sizeof(err)), 0) << err;
    EXPECT_EQ(read_file(out), read_file(a)) << "weights 1 and 0 give the first file";
}

TEST_F(AdapterAverage, Refusals) {
    const std::vector<Tensor> first = { { "x.lora_a", { 1.0f, 2.0f } }, { "x.lora_b", { 3.0f } } };
    write_adapter(a, first);

    char err[256] = "";
    EXPECT_EQ(qor_adapter_average(nullptr, b.c_str(), 1, 1, out.c_str(), err, sizeof(err)), -1);
    EXPECT_STREQ(err, "missing adapter path");
    EXPECT_EQ(qor_adapter_average(a.c_str(), b.c_str(), 1, 1, nullptr, err, sizeof(err)), -1);
    EXPECT_STREQ(err, "missing adapter path");
    EXPECT_EQ(average_error(), "cannot read adapter B: " + b);
    std::swap(a, b);
    EXPECT_EQ(average_error(), "cannot read adapter A: " + a);
    std::swap(a, b);
    const std::string empty_a = a;
    a = "";
    EXPECT_EQ(average_error(), "cannot read adapter A: ");
    a = empty_a;

    // the second adapter against the first (`first` unless given)
    struct Case { std::vector<Tensor> second; const char * message; std::vector<Tensor> first = {}; };
    const std::vector<float> six = { 1, 2, 3, 4, 5, 6 };
    const Case cases[] = {
        { { { "x.lora_a", { 1.0f, 2.0f } } }, "adapters have different tensor counts - cannot average" },
        { { { "x.lora_a", { 1.0f, 2.0f } }, { "y.lora_b", { 3.0f } } }, "tensor sets differ" },
        { { { "x.lora_a", { 1.0f, 2.0f }, GGML_TYPE_F16 }, { "x.lora_b", { 3.0f } } },
          "adapter tensors are not F32 - cannot average" },
        { { { "x.lora_a", { 1.0f, 2.0f, 3.0f } }, { "x.lora_b", { 3.0f } } }, "tensor shapes differ - cannot average" },
        // as many values in another shape: every dimension is compared
        { { { "x.lora_a", six, GGML_TYPE_F32, 3 } },
          "tensor shapes differ - cannot average: x.lora_a is 3x2 in A, 2x3 in B",
          { { "x.lora_a", six, GGML_TYPE_F32, 2 } } },
        { { { "x.lora_a", six, GGML_TYPE_F32, 2 } }, "tensor shapes differ - cannot average: x.lora_a is 6 in A, 3x2 in B",
          { { "x.lora_a", six } } },
    };
    for (const Case & c : cases) {
        write_adapter(a, c.first.empty() ? first : c.first);
        write_adapter(b, c.second);
        EXPECT_EQ(average_error(), c.message);
    }
    write_adapter(a, {});
    write_adapter(b, {});
    EXPECT_EQ(average_error(), "adapters have different tensor counts - cannot average");

    write_adapter(a, { { "x.lora_a", { 1.0f } } });
    write_adapter(b, { { "x.lora_a", { 1.0f } } });
    const std::string bad_out = dir.file("no-dir/out.gguf");
    EXPECT_EQ(qor_adapter_average(a.c_str(), b.c_str(), 1, 1, bad_out.c_str(), err, sizeof(err)), -1);
    EXPECT_EQ(std::string(err), "failed to write averaged adapter: " + bad_out + ": No such file or directory");

    // finite inputs whose sum is not
    write_adapter(a, { { "x.lora_a", { 3e38f } } });
    write_adapter(b, { { "x.lora_a", { 3e38f } } });
    EXPECT_EQ(average_error(1.0f, 1.0f), "failed to write averaged adapter: " + out + ": the adapter holds a value that is not finite");
}

} // namespace
