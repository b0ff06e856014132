// Shared pieces of the trainer API tests: model paths, fresh adapters,
// shards, specs and adapter files read back.
#pragma once

#include "model_paths.h"
#include "qor_handles.h"
#include "qor_trainer.h"
#include "test_files.h"
#include "trainer_spec.h"

#include <memory>
#include <string>
#include <vector>

std::string trainer_model(const std::string & file);  // one made for these tests (F16, Q8_0)

// The files of one test in a fresh folder, and the model it trains on unless
// it says otherwise (the 4-layer tiny llama).
struct TrainerFiles {
    ScratchDir dir;
    std::string model = test_model("tiny-llama.gguf");
    std::string texts = dir.file("texts.jsonl");
    std::string shard = dir.file("shard.json");
    std::string adapter = dir.file("adapter.gguf");
    std::string out = dir.file("out.gguf");
};

const std::vector<std::string> & all_targets();

// A fresh adapter (A seeded uniform, B zero); fails the test on error.
void make_adapter(const std::string & model, const std::string & out, int rank = 4,
                  const std::vector<std::string> & targets = all_targets(), uint64_t seed = 7);

// A few texts, each one sentence `repeats` times (5: about 50 tokens in
// the test vocabularies): easy for any model to learn.
std::string learnable_texts(int repeats = 5);

// qor_prepare_shard with a fixed seed; fails the test on error.
void prepare(const std::string & model, const std::string & texts_path, const std::string & shard_path,
             int steps, int batch_size, uint32_t seed = 1);

qor_trainer_spec make_spec(const std::string & model, const std::string & adapter, const std::string & shard,
                           int steps = 4, int batch_size = 4, float lr = 1e-3f);

// Creates a trainer; on failure returns null and puts the message in `error`.
qor_trainer_ptr create_trainer(const qor_trainer_spec & spec, std::string * error = nullptr);

// An adapter file read back: metadata as text, tensors by name.
struct AdapterFile {
    std::vector<std::string> kv;        // "key=value" in file order
    std::vector<std::string> names;     // tensor names in file order
    std::vector<std::vector<int64_t>> shapes;
    std::vector<std::vector<float>> values;
    explicit AdapterFile(const std::string & path);
    const std::vector<float> & tensor(const std::string & name) const;
};

// FNV-1a over the file's bytes.
uint64_t file_hash(const std::string & path);

// Rewrites an adapter file with small seeded values in its B tensors, so
// that the first step already moves every A tensor too.
void fill_b_tensors(const std::string & path, uint64_t seed = 11);

// The tensor names of `after` whose values equal those in `before`.
std::vector<std::string> unchanged_tensors(const AdapterFile & before, const AdapterFile & after);
