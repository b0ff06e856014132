// libFuzzer target: the JSON reader on arbitrary bytes, and json_escape,
// whose output the reader must read back to the very bytes escaped.
#include "json.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char * data, std::size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    Json v;
    if (parse_json(text, v)) {
        if (v.kind != JSON_OBJECT) {
            std::abort();
        }
        for (const JsonMember & m : v.members) {
            std::int64_t n;
            json_integer(&m.value, &n);
            if (m.key.find('\0') == std::string::npos && v.find(m.key.c_str()) == nullptr) {
                std::abort(); // every key without a NUL byte is found
            }
        }
    }
    Json back;
    if (!parse_json("{\"s\":\"" + json_escape(text) + "\"}", back) || back.find("s")->text != text) {
        std::abort();
    }
    return 0;
}
