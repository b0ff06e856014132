# cmake --install BUILD --prefix P, and cpack (-G DEB on Linux; -G ZIP and -G NSIS on Windows).
#
# Linux:
#   P/include/qor_trainer.h
#   P/lib/libqor_trainer.so.X.Y.Z, .so.X (the SONAME), .so
#   P/lib/qor_trainer-X.Y.Z/      the CPU modules and ggml-base (portable build)
#   P/bin/                        the programs, finding the library through RUNPATH
#   P/lib/pkgconfig/qor_trainer.pc
#   P/lib/cmake/qor_trainer/      find_package(qor_trainer) -> qor_trainer::qor_trainer
# Windows (the same, but the DLLs sit with the programs):
#   P/bin/libqor_trainer.dll, P/bin/qor_ggml-base.dll
#   P/bin/qor_trainer-X.Y.Z/      the CPU modules, found beside the DLL's own file
#   P/bin/*.exe                   the programs
#   P/lib/libqor_trainer.dll.a    the import library a host links
include(CMakePackageConfigHelpers)

set(QOR_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/qor_trainer)

# LIBRARY: the .so and its links; RUNTIME and ARCHIVE: the DLL and its import library
install(TARGETS qor_trainer EXPORT qor_trainer_targets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${CMAKE_SOURCE_DIR}/trainer-src/include/qor_trainer.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if (NOT QOR_NATIVE AND WIN32)
    # Windows resolves the DLL's own import of ggml-base from the program's
    # folder or PATH, not from the DLL's folder: ggml-base sits beside the
    # DLL, and a host puts P/bin on PATH or ships the folder's files with it.
    install(PROGRAMS $<TARGET_FILE:ggml-base> DESTINATION ${CMAKE_INSTALL_BINDIR})
    install(TARGETS ${QOR_CPU_MODULES} LIBRARY DESTINATION ${CMAKE_INSTALL_BINDIR}/${QOR_MODULE_DIR_NAME})
elseif (NOT QOR_NATIVE)
    set_target_properties(${QOR_CPU_MODULES} PROPERTIES INSTALL_RPATH "$ORIGIN")
    install(TARGETS ggml-base ${QOR_CPU_MODULES}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/${QOR_MODULE_DIR_NAME})
endif()

# The programs that run from an installed prefix (the test-model maker and
# the demos need the source tree). Their RUNPATH finds the library, and
# ggml-base for those that write GGUF files themselves; on Windows they find
# both in their own folder.
set(QOR_INSTALLED_PROGRAMS qor-stage-server qor-pipeline qor-chat qor-train)
if (NOT WIN32)
    set_target_properties(${QOR_INSTALLED_PROGRAMS} PROPERTIES
        INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR};$ORIGIN/../${CMAKE_INSTALL_LIBDIR}/${QOR_MODULE_DIR_NAME}")
endif()
install(TARGETS ${QOR_INSTALLED_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

if (WIN32)
    # the version in the files' properties
    qor_version_resource(qor_trainer "libqor_trainer: stage engine, LoRA trainer, chat engine")
    qor_version_resource(qor-stage-server "qor-stage-server: a stage of a model pipeline")
    qor_version_resource(qor-pipeline "qor-pipeline: a model through a chain of stage servers")
    qor_version_resource(qor-chat "qor-chat: a conversation with a local model")
    qor_version_resource(qor-train "qor-train: LoRA adapters trained on your texts")
endif()

# pkg-config: the paths are taken relative to the .pc file, so the same file
# serves any prefix the tree is installed into.
include(${CMAKE_SOURCE_DIR}/cmake/pkgconfig.cmake)
qor_configure_pkgconfig(${CMAKE_SOURCE_DIR}/cmake/qor_trainer.pc.in ${CMAKE_BINARY_DIR}/qor_trainer.pc
    ${CMAKE_INSTALL_LIBDIR} ${CMAKE_INSTALL_INCLUDEDIR} ${PROJECT_VERSION})
install(FILES ${CMAKE_BINARY_DIR}/qor_trainer.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(EXPORT qor_trainer_targets NAMESPACE qor_trainer:: FILE qor_trainerTargets.cmake
    DESTINATION ${QOR_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/qor_trainerConfig.cmake.in
    ${CMAKE_BINARY_DIR}/qor_trainerConfig.cmake INSTALL_DESTINATION ${QOR_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/qor_trainerConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/qor_trainerConfig.cmake ${CMAKE_BINARY_DIR}/qor_trainerConfigVersion.cmake
    DESTINATION ${QOR_INSTALL_CMAKEDIR})

# cpack from the build folder: on Linux -G DEB, a package of the same tree
# under /usr; on Windows a .zip of the installed tree in one folder
# (qor-trainer-X.Y.Z-win64/), which a user unpacks and runs from, and -G NSIS
# an installer qor-trainer-X.Y.Z-win64.exe of the same tree, with an
# uninstaller (both made by default when makensis is there).
set(CPACK_PACKAGE_NAME qor-trainer)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "qor")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "on-device language-model engine: stage engine, LoRA trainer, chat engine")
if (WIN32)
    set(CPACK_GENERATOR ZIP)
    find_program(QOR_MAKENSIS makensis)
    if (QOR_MAKENSIS)
        list(APPEND CPACK_GENERATOR NSIS)
    endif()
    # a 64-bit installer (NSIS's default is a 32-bit one), into 64-bit Program Files
    set(CPACK_NSIS_DEFINES "Target amd64-unicode")
    set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
    # zlib packs in less than half the time LZMA takes; the installer is 3 MB larger (15 MB)
    set(CPACK_NSIS_COMPRESSOR zlib)
else()
    set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
    set(CPACK_DEBIAN_PACKAGE_MAINTAINER "qor maintainers")
    set(CPACK_DEBIAN_PACKAGE_SECTION libs)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    # the private folder holds our own libraries, not for dpkg-shlibdeps to resolve elsewhere
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
        ${CMAKE_BINARY_DIR}/trainer-src ${QOR_BUILD_MODULE_DIR})
endif()
include(CPack)
