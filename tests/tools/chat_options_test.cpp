// qor-chat's --template NAME|FILE: the text of a file of that name, else the
// name itself; an empty file is a usage error. Paths are UTF-8, also on
// Windows, whose narrow file calls would miss a file in a folder with a
// non-ASCII name and take its path for a template name.

#include "chat_options.h"
#include "cli.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// The --template value parse_chat_options takes from `value`, or the usage error.
std::string template_of(std::string value) {
    std::string program = "qor-chat", model = "--model", m = "m.gguf", flag = "--template";
    std::vector<char *> argv = { &program[0], &model[0], &m[0], &flag[0], &value[0] };
    try {
        ChatOptions o;
        parse_chat_options((int) argv.size(), argv.data(), &o);
        return o.chat_template;
    } catch (const cli::UsageError & e) {
        return std::string("usage error: ") + e.what();
    }
}

TEST(ChatOptions, TemplateIsAFilesTextOrAName) {
    const std::string dir = make_temp_dir("qor-chat-options");
    ASSERT_FALSE(dir.empty());
    const std::string folder = dir + "/dir\xC3\xB6";
    std::filesystem::create_directory(std::filesystem::u8path(folder));
    std::ofstream(std::filesystem::u8path(folder + "/t.jinja"), std::ios::binary) << "{{ custom_format }}";
    std::ofstream(std::filesystem::u8path(folder + "/empty.jinja"), std::ios::binary);
    const struct { std::string value, want; } cases[] = {
        { "chatml", "chatml" },
        { folder + "/t.jinja", "{{ custom_format }}" },
        { folder + "/empty.jinja", "usage error: --template file is empty: " + folder + "/empty.jinja" },
        { folder + "/none.jinja", folder + "/none.jinja" },  // no such file: a name, which the library refuses
    };
    for (const auto & c : cases) {
        EXPECT_EQ(template_of(c.value), c.want) << c.value;
    }
    std::filesystem::remove_all(std::filesystem::u8path(dir));
}

} // namespace
