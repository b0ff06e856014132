# The Windows build (cross-built with mingw-w64, cmake/mingw-w64-x86_64.cmake).
#
# - The mingw runtime (libgcc, libstdc++, winpthreads) is linked
#   statically into every DLL and program: they need nothing but Windows' own
#   DLLs and ours.
# - Every program and DLL is built into one folder, bin/, the way they ship:
#   Windows looks for a program's DLLs in the program's own folder.
# - Programs run under wine with a prefix inside the build folder
#   (scripts/wine-run.sh), both at build time (test models, test discovery)
#   and for CTest.

if (NOT WIN32)
    return()
endif()

add_link_options(-static -static-libgcc -static-libstdc++)
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)

if (CMAKE_CROSSCOMPILING)
    set(QOR_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine-prefix)
    set(CMAKE_CROSSCOMPILING_EMULATOR bash ${CMAKE_SOURCE_DIR}/scripts/wine-run.sh ${QOR_WINE_PREFIX})
endif()

# A DLL without export markings (ggml-base) exports every symbol it holds;
# the runtime libraries linked into it statically must stay its own.
string(APPEND CMAKE_SHARED_LINKER_FLAGS " -Wl,--exclude-libs,ALL")
string(APPEND CMAKE_MODULE_LINKER_FLAGS " -Wl,--exclude-libs,ALL")

# qor_version_resource(TARGET DESCRIPTION): the project's version (and a
# description) in the file's properties, as Windows' Explorer shows them.
function(qor_version_resource target description)
    get_target_property(type ${target} TYPE)
    if (type STREQUAL "EXECUTABLE")
        set(QOR_RC_FILETYPE VFT_APP)
    else()
        set(QOR_RC_FILETYPE VFT_DLL)
    endif()
    set(QOR_RC_DESCRIPTION "${description}")
    set(QOR_RC_FILE_NAME "$<TARGET_FILE_NAME:${target}>")
    set(rc ${CMAKE_BINARY_DIR}/version-resources/${target}.rc)
    configure_file(${CMAKE_SOURCE_DIR}/cmake/version.rc.in ${rc}.in @ONLY)
    file(GENERATE OUTPUT ${rc} INPUT ${rc}.in)
    target_sources(${target} PRIVATE ${rc})
endfunction()
