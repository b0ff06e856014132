# llama.cpp and ggml: the pinned release, patched, built static and
# position-independent with the CPU backend only, in this same build.

set(QOR_DEPS_DIR ${CMAKE_BINARY_DIR}/_deps CACHE PATH "where the pinned llama.cpp is fetched to")
# CONFIGURE_DEPENDS: an added patch file, not only a changed one, re-runs the fetch
file(GLOB QOR_LLAMA_PATCHES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/third_party/*.patch)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${QOR_LLAMA_PATCHES} ${CMAKE_SOURCE_DIR}/scripts/fetch-llama.sh)

execute_process(
    COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/fetch-llama.sh ${QOR_DEPS_DIR} ${CMAKE_SOURCE_DIR}/third_party
    RESULT_VARIABLE qor_fetch_result)
if (NOT qor_fetch_result EQUAL 0)
    message(FATAL_ERROR "fetching or patching llama.cpp failed")
endif()

set(QOR_LLAMA_SRC ${QOR_DEPS_DIR}/llama.cpp)

set(BUILD_SHARED_LIBS     OFF CACHE BOOL "" FORCE)
set(LLAMA_BUILD_COMMON    OFF CACHE BOOL "" FORCE)
set(LLAMA_BUILD_TESTS     OFF CACHE BOOL "" FORCE)
set(LLAMA_BUILD_TOOLS     OFF CACHE BOOL "" FORCE)
set(LLAMA_BUILD_EXAMPLES  OFF CACHE BOOL "" FORCE)
set(LLAMA_BUILD_SERVER    OFF CACHE BOOL "" FORCE)
set(LLAMA_BUILD_APP       OFF CACHE BOOL "" FORCE)
set(LLAMA_BUILD_UI        OFF CACHE BOOL "" FORCE)
set(LLAMA_OPENSSL         OFF CACHE BOOL "" FORCE)
set(LLAMA_ALL_WARNINGS    OFF CACHE BOOL "" FORCE)
set(GGML_CUDA             OFF CACHE BOOL "" FORCE)
set(GGML_VULKAN           OFF CACHE BOOL "" FORCE)
set(GGML_METAL            OFF CACHE BOOL "" FORCE)
set(GGML_BLAS             OFF CACHE BOOL "" FORCE)
set(GGML_RPC              OFF CACHE BOOL "" FORCE)

add_subdirectory(${QOR_LLAMA_SRC} ${CMAKE_BINARY_DIR}/llama.cpp EXCLUDE_FROM_ALL)
set(QOR_LLAMA_VOCAB_DIR ${QOR_LLAMA_SRC}/models)
