// Writing a shard in its one fixed layout.

#include "trainer/shard.h"

#include <locale>

// Streams a shard as one JSON object: the scalars, then each split's rows with their real lengths,
// then the meta. The final brace must be the last non-blank character, or check_complete rejects
// the file.
static void write_list(std::ostream & out, const std::vector<int32_t> & values) {
    for (size_t i = 0; i < values.size(); ++i) {
        if (i > 0) {
            out << ", ";
        }
        out << values[i];
    }
}

// An empty real_len is written as [], which makes real_length fall back to trimming trailing pad
// tokens.
void write_rows_json(std::ostream & out, const char * name, const std::vector<token_row> & rows,
                     const std::vector<int32_t> & real_len) {
    out << "  \"" << name << "\": [";
    for (size_t r = 0; r < rows.size(); ++r) {
        if (r > 0) {
            out << ", ";
        }
        out << "[";
        write_list(out, rows[r]);
        out << "]";
    }
    out << "],\n  \"" << name << "_real_len\": [";
    write_list(out, real_len);
    out << "]";
}

void write_shard(std::ostream & out, const shard_data & shard, const shard_meta & meta) {
    // The locale stays set on the caller's stream after the return.
    out.imbue(std::locale::classic());  // plain digits whatever the host's locale
    out << "{\n  \"seq_len\": " << shard.seq_len
        << ",\n  \"pad_token\": " << shard.pad_token << ",\n";
    write_rows_json(out, "train", shard.train, shard.train_real_len);
    out << ",\n";
    write_rows_json(out, "eval", shard.eval, shard.eval_real_len);
    // On loading, steps times batch_size must equal the train row count: 3 steps of 4 need 12
    // rows.
    out << ",\n  \"meta\": {\"source\": \"qor_prepare_shard (on-device prep v1)\", "
        << "\"seed\": " << (int32_t) meta.seed
        << ", \"steps\": " << meta.steps
        << ", \"batch_size\": " << meta.batch_size
        << ", \"examples\": " << meta.examples
        << ", \"skipped_long\": " << meta.skipped_long
        << "}\n}\n";
}
