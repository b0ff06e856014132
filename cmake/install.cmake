# cmake --install BUILD --prefix P, and cpack -G DEB:
#   P/include/qor_trainer.h
#   P/lib/libqor_trainer.so.X.Y.Z, .so.X (the SONAME), .so
#   P/lib/qor_trainer-X.Y.Z/      the CPU modules and ggml-base (portable build)
#   P/bin/                        the programs, finding the library through RUNPATH
#   P/lib/pkgconfig/qor_trainer.pc
#   P/lib/cmake/qor_trainer/      find_package(qor_trainer) -> qor_trainer::qor_trainer
include(CMakePackageConfigHelpers)

set(QOR_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/qor_trainer)

install(TARGETS qor_trainer EXPORT qor_trainer_targets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${CMAKE_SOURCE_DIR}/trainer-src/include/qor_trainer.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if (NOT QOR_NATIVE)
    set_target_properties(${QOR_CPU_MODULES} PROPERTIES INSTALL_RPATH "$ORIGIN")
    install(TARGETS ggml-base ${QOR_CPU_MODULES}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/${QOR_MODULE_DIR_NAME})
endif()

# The programs that run from an installed prefix (the test-model maker and
# the demos need the source tree). Their RUNPATH finds the library, and
# ggml-base for those that write GGUF files themselves.
set(QOR_INSTALLED_PROGRAMS qor-stage-server qor-pipeline qor-chat qor-train)
set_target_properties(${QOR_INSTALLED_PROGRAMS} PROPERTIES
    INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR};$ORIGIN/../${CMAKE_INSTALL_LIBDIR}/${QOR_MODULE_DIR_NAME}")
install(TARGETS ${QOR_INSTALLED_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# pkg-config: the paths are taken relative to the .pc file, so the same file
# serves any prefix the tree is installed into.
configure_file(${CMAKE_SOURCE_DIR}/cmake/qor_trainer.pc.in ${CMAKE_BINARY_DIR}/qor_trainer.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/qor_trainer.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(EXPORT qor_trainer_targets NAMESPACE qor_trainer:: FILE qor_trainerTargets.cmake
    DESTINATION ${QOR_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/qor_trainerConfig.cmake.in
    ${CMAKE_BINARY_DIR}/qor_trainerConfig.cmake INSTALL_DESTINATION ${QOR_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/qor_trainerConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/qor_trainerConfig.cmake ${CMAKE_BINARY_DIR}/qor_trainerConfigVersion.cmake
    DESTINATION ${QOR_INSTALL_CMAKEDIR})

# cpack -G DEB (from the build folder): a package of the same tree under /usr.
set(CPACK_PACKAGE_NAME qor-trainer)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "qor")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "on-device language-model engine: stage engine, LoRA trainer, chat engine")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "qor maintainers")
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# the private folder holds our own libraries, not for dpkg-shlibdeps to resolve elsewhere
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    ${CMAKE_BINARY_DIR}/trainer-src ${QOR_BUILD_MODULE_DIR})
include(CPack)
