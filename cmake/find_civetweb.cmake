# civetweb from Debian's libcivetweb-dev. Its own CMake package also names
# /usr/bin/civetweb, which only the separate `civetweb` program package ships,
# so configure would fail on a machine without it: we find the header and the
# library ourselves and put them behind an imported target of our own.
find_path(CIVETWEB_INCLUDE_DIR civetweb.h REQUIRED)
find_library(CIVETWEB_LIBRARY civetweb REQUIRED)
if(NOT TARGET tovo::civetweb)
  add_library(tovo::civetweb UNKNOWN IMPORTED)
  set_target_properties(tovo::civetweb PROPERTIES
    IMPORTED_LOCATION "${CIVETWEB_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${CIVETWEB_INCLUDE_DIR}"
    INTERFACE_LINK_LIBRARIES "Threads::Threads;${CMAKE_DL_LIBS}")
endif()
