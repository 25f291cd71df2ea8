# Debian packages from the same build: `cpack -G DEB` in the build folder
# makes one package per install component.
#
#   component  package           holds
#   runtime    libvellorix1      the shared library libvellorix.so.1
#   dev        libvellorix-dev   headers, the .so link, the static libraries,
#                                the CMake package and vellorix.pc
#   tools      vellorix-tools    zutools, zutools-cli, the .desktop file, the
#                                icon and the man page
#   python     python3-vellorix  the Python module vellorix
#
# Configure with -DCMAKE_INSTALL_PREFIX=/usr so that the library folder is
# Debian's multiarch one (lib/<triplet>) and the Python module lands in
# /usr/lib/python3/dist-packages. Dependencies on system libraries come from
# dpkg-shlibdeps; those between our own packages are written out here, pinned
# to the exact version, since the packages are always built together.

set(VLX_DEB_MAINTAINER "Vellorix Tools maintainers <maintainers@vellorix.example>"
  CACHE STRING "Maintainer field of the Debian packages")
set(VLX_DEB_RELEASE "1" CACHE STRING "Debian revision of the packages")

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "vellorix")
set(CPACK_PACKAGE_VENDOR "Vellorix")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/packages")
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_SOURCE_DIR}/cmake/PackagingCheck.cmake")

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE "${VLX_DEB_RELEASE}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VLX_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# dpkg-shlibdeps finds our own shared library in the build tree (it is not
# installed on the building machine); the dependency on it is explicit below.
get_target_property(vlx_library_dir vellorix BINARY_DIR)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${vlx_library_dir}")

set(vlx_deb_version "${PROJECT_VERSION}-${VLX_DEB_RELEASE}")
# One package per install component of this build (no python3-vellorix
# without VLX_PYTHON).
get_cmake_property(vlx_install_components COMPONENTS)
set(CPACK_COMPONENTS_ALL "")
foreach(comp IN ITEMS runtime dev tools python)
  if(comp IN_LIST vlx_install_components)
    list(APPEND CPACK_COMPONENTS_ALL ${comp})
  endif()
endforeach()

# runtime. Its shlibs file tells dpkg-shlibdeps, when it builds a package of
# a program linked with libvellorix.so.1, which package to depend on.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME "libvellorix1")
file(WRITE ${PROJECT_BINARY_DIR}/deb/shlibs "libvellorix 1 libvellorix1 (>= ${vlx_deb_version})\n")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA "${PROJECT_BINARY_DIR}/deb/shlibs")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION "libs")
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
  "Vellorix blob-store engine - shared library
The Vellorix engine keeps binary records (blobs), each addressed by a
16-bit class and a 32-bit object identifier, in one database file with a
journal, rollback of interrupted changes, a self-test and a rebuilding
optimizer.
This package holds the shared library.")

# dev
set(CPACK_DEBIAN_DEV_PACKAGE_NAME "libvellorix-dev")
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION "libdevel")
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
  "libvellorix1 (= ${vlx_deb_version}), libzstd-dev, zlib1g-dev, pkgconf | pkg-config")
set(CPACK_DEBIAN_DEV_DESCRIPTION
  "Vellorix blob-store engine - development files
The Vellorix engine keeps binary records (blobs), each addressed by a
16-bit class and a 32-bit object identifier, in one database file with a
journal, rollback of interrupted changes, a self-test and a rebuilding
optimizer.
This package holds the C++ and C headers, the static library, the CMake
package Vellorix and the pkg-config file vellorix.pc.")

# tools
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME "vellorix-tools")
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_TOOLS_PACKAGE_RECOMMENDS "qt6-qpa-plugins")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
  "Vellorix database maintenance tools
Diagnosis, optimize/repair, test read and checks of Vellorix blob
databases: the dialog zutools and the command-line program zutools-cli
(check, salvage, copy, dump, load, digest and record-level commands).")

# python
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME "python3-vellorix")
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION "python")
set(CPACK_DEBIAN_PYTHON_DESCRIPTION
  "Vellorix blob-store engine - Python 3 module
The Vellorix engine keeps binary records (blobs), each addressed by a
16-bit class and a 32-bit object identifier, in one database file.
This package holds the module vellorix: a database opened with
vellorix.open() is a mapping from (class, oid) tuples to bytes, with
atomic batches, a check, a content digest and statistics.")

if(VLX_PYTHON)
  # The module is built for this one Python version, on the shared library
  # of the very same build.
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
    "libvellorix1 (= ${vlx_deb_version}), python3 (>= ${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}~), python3 (<< ${Python3_VERSION_MAJOR}.${VLX_PYTHON_NEXT_MINOR})")
endif()
# The programs link the engine statically: vellorix-tools needs no
# libvellorix1.

include(CPack)
