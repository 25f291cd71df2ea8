# Read by cpack before it makes the packages: Debian packages install under
# /usr, and the library folder and the Python module's folder were chosen for
# that prefix when the build was configured.
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT CPACK_PACKAGING_INSTALL_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR "The Debian packages need a build configured with -DCMAKE_INSTALL_PREFIX=/usr "
                      "(this one installs to ${CPACK_PACKAGING_INSTALL_PREFIX}).")
endif()
