# The install's pkg-config file written for another library folder:
#   cmake -DOUT=<file> -DLIBDIR=<dir> -DVERSION=<x.y.z> -P configure_pkgconfig.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/pkgconfig.cmake)
qor_configure_pkgconfig(${CMAKE_CURRENT_LIST_DIR}/../../cmake/qor_trainer.pc.in ${OUT} ${LIBDIR} include ${VERSION})
