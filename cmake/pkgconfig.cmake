# qor_configure_pkgconfig(TEMPLATE OUT LIBDIR INCLUDEDIR VERSION): the
# pkg-config file of a tree whose LIBDIR and INCLUDEDIR are relative to its
# prefix. The file finds the prefix from its own folder, LIBDIR/pkgconfig, so
# one file serves any prefix the tree is installed into, however many levels
# LIBDIR has (lib, lib64, or lib/x86_64-linux-gnu, GNUInstallDirs' choice
# on Debian for the prefix /usr).
function(qor_configure_pkgconfig template out libdir includedir version)
    file(RELATIVE_PATH QOR_PC_PREFIX_FROM_FILE /prefix/${libdir}/pkgconfig /prefix)
    string(REGEX REPLACE "/$" "" QOR_PC_PREFIX_FROM_FILE "${QOR_PC_PREFIX_FROM_FILE}")  # ../.. rather than ../../
    set(QOR_PC_LIBDIR ${libdir})
    set(QOR_PC_INCLUDEDIR ${includedir})
    set(QOR_PC_VERSION ${version})
    configure_file(${template} ${out} @ONLY)
endfunction()
