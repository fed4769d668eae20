# Third-party packages, all from the system's package manager.

# OpenVDB ships its find module in its own cmake folder rather than a config
# package; look for it where distributions put it.
find_path(VDBSHADE_OPENVDB_CMAKE_DIR FindOpenVDB.cmake
  PATHS
    ${CMAKE_PREFIX_PATH}
    /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/cmake/OpenVDB
    /usr/local/lib/cmake/OpenVDB
    /usr/lib/cmake/OpenVDB
    /usr/local/lib/${CMAKE_LIBRARY_ARCHITECTURE}/cmake/OpenVDB
  PATH_SUFFIXES lib/cmake/OpenVDB)
if(VDBSHADE_OPENVDB_CMAKE_DIR)
  list(APPEND CMAKE_MODULE_PATH "${VDBSHADE_OPENVDB_CMAKE_DIR}")
endif()

find_package(OpenVDB REQUIRED COMPONENTS openvdb)
find_package(TBB REQUIRED)
find_package(Threads REQUIRED)
