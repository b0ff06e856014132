# llama.cpp and ggml: the pinned release, patched, built static and
# position-independent with the CPU backend only, in this same build.
#
# CPU kernels. By default they are built once per instruction-set level
# (x86-64 baseline, SSE4.2, AVX, AVX2, AVX-512, ...) as modules that the
# library loads at run time, the best one the running CPU supports. The
# modules need ggml-base, and its global state must exist once, so ggml-base
# alone is a shared library beside them; llama.cpp and the rest of ggml stay
# static inside libqor_trainer. Both live in a folder beside the library named
# after its version (QOR_MODULE_DIR_NAME), so a library only ever loads its
# own modules. QOR_NATIVE=ON builds everything static for the build machine.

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
if (QOR_NATIVE)
    set(GGML_NATIVE           ON  CACHE BOOL "" FORCE)
    set(GGML_BACKEND_DL       OFF CACHE BOOL "" FORCE)
    set(GGML_CPU_ALL_VARIANTS OFF CACHE BOOL "" FORCE)
    set(GGML_BASE_SHARED      OFF CACHE BOOL "" FORCE)
else()
    set(GGML_NATIVE           OFF CACHE BOOL "" FORCE)
    set(GGML_BACKEND_DL       ON  CACHE BOOL "" FORCE)
    set(GGML_CPU_ALL_VARIANTS ON  CACHE BOOL "" FORCE)
    set(GGML_BASE_SHARED      ON  CACHE BOOL "" FORCE)
endif()
# ggml's own thread pool in place of OpenMP: its idle workers poll for a
# bounded time and then sleep (OpenMP's spin is process-wide and unbounded
# by anything the library sets), and its barriers do not go through futexes
set(GGML_OPENMP           OFF CACHE BOOL "" FORCE)

add_subdirectory(${QOR_LLAMA_SRC} ${CMAKE_BINARY_DIR}/llama.cpp EXCLUDE_FROM_ALL)
set(QOR_LLAMA_VOCAB_DIR ${QOR_LLAMA_SRC}/models)

set(QOR_MODULE_DIR_NAME qor_trainer-${PROJECT_VERSION})
# the library is built into trainer-src/ (on Windows bin/); its modules go
# where they are installed relative to it
if (WIN32)
    set(QOR_BUILD_MODULE_DIR ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${QOR_MODULE_DIR_NAME})
else()
    set(QOR_BUILD_MODULE_DIR ${CMAKE_BINARY_DIR}/trainer-src/${QOR_MODULE_DIR_NAME})
endif()
set(QOR_CPU_MODULES)
if (NOT QOR_NATIVE)
    foreach(backend ${GGML_AVAILABLE_BACKENDS})
        if (backend MATCHES "^ggml-cpu-" AND TARGET ${backend}) # the list is cached across configures
            list(APPEND QOR_CPU_MODULES ${backend})
        endif()
    endforeach()
    # a private name: a host that carries its own ggml keeps it apart from ours
    # The folder carries the version, so the files need none of their own.
    set_target_properties(ggml-base ${QOR_CPU_MODULES} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${QOR_BUILD_MODULE_DIR})
    set_target_properties(ggml-base PROPERTIES OUTPUT_NAME qor_ggml-base)
    set_property(TARGET ggml-base ${QOR_CPU_MODULES} PROPERTY VERSION)
    set_property(TARGET ggml-base ${QOR_CPU_MODULES} PROPERTY SOVERSION)
endif()
