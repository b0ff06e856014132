// GGUF output through the atomic writer.

#include "files/gguf_output.h"
#include "files/atomic_output.h"

#include "gguf.h"

#include <cerrno>
#include <cstring>

bool write_gguf_file(const gguf_context * gguf, const std::string & path, std::string & reason) {
    atomic_output out(path);
    if (!out.open()) {
        reason = out.reason();
        return false;
    }
    // gguf_write_to_file_ptr checks every write it makes; the flush, the
    // sync and the close are checked by commit().
    errno = 0;
    const bool written = gguf_write_to_file_ptr(gguf, out.stream(), /*only_meta =*/ false);
    const int error = errno;
    if (!written) {
        out.fail(error != 0 ? strerror(error) : "writing the GGUF data failed");
        reason = out.reason();
        return false;
    }
    if (!out.commit()) {
        reason = out.reason();
        return false;
    }
    return true;
}
