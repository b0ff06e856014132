# Warnings for our own code: -Wall -Wextra on every target defined in this
# source tree (the library, wire, the server, the tools, the tests, the
# benchmarks, the fuzz targets), and -Werror with QOR_WERROR (CI turns it on,
# scripts/test.sh). llama.cpp, ggml and a GoogleTest built from source are
# other people's code: their targets get no flags of ours (their command
# lines stay as their own build makes them). Their headers, included by our
# code, compile clean under these flags with gcc and clang; should a new
# llama.cpp bring warnings in them, include them as SYSTEM directories in our
# targets rather than weaken the flags.

option(QOR_WERROR "turn warnings in our own code into errors (CI)" OFF)

set(QOR_WARNING_FLAGS -Wall -Wextra)
if (QOR_WERROR)
    list(APPEND QOR_WARNING_FLAGS -Werror)
endif()

# qor_collect_own_targets(DIR OUT): the targets defined in DIR and the folders
# below it, leaving out folders outside the source tree (GoogleTest's source
# package) and the fetched llama.cpp.
function(qor_collect_own_targets dir out)
    set(found)
    cmake_path(IS_PREFIX CMAKE_SOURCE_DIR "${dir}" NORMALIZE inside_source)
    cmake_path(IS_PREFIX QOR_LLAMA_SRC "${dir}" NORMALIZE inside_llama)
    if (inside_source AND NOT inside_llama)
        get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
        list(APPEND found ${targets})
    endif()
    get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
    foreach(subdir ${subdirs})
        qor_collect_own_targets("${subdir}" sub)
        list(APPEND found ${sub})
    endforeach()
    set(${out} ${found} PARENT_SCOPE)
endfunction()

# qor_enable_warnings(): called once, after every folder is added
function(qor_enable_warnings)
    qor_collect_own_targets("${CMAKE_SOURCE_DIR}" targets)
    foreach(target ${targets})
        get_target_property(type ${target} TYPE)
        if (type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
            target_compile_options(${target} PRIVATE "$<$<COMPILE_LANGUAGE:C,CXX>:${QOR_WARNING_FLAGS}>")
        endif()
    endforeach()
endfunction()
