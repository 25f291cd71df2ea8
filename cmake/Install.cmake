# The engine as a library for other programs. `cmake --install` puts into
# the prefix, by component:
#   runtime  libvellorix.so.1 (and .so.MAJOR.MINOR.PATCH)
#   dev      the public headers (include/vellorix/ and vellorix/codes.h,
#            the engine's list of result codes), the libvellorix.so
#            link, libvellorix.a, the CMake package Vellorix (targets
#            Vellorix::vellorix, Vellorix::vellorix_static) and vellorix.pc
#   tools    zutools, zutools-cli, the .desktop file, the icon, the man page
#            (installed by gui/ and cli/)
# Only the public face is installed: the engine's and the support layer's
# headers stay in the tree.

set(VLX_PUBLIC_HEADERS
  include/vellorix/db.h
  include/vellorix/env.h
  include/vellorix/export.h
  include/vellorix/options.h
  include/vellorix/status.h
  include/vellorix/vellorix.h
)
list(TRANSFORM VLX_PUBLIC_HEADERS PREPEND ${PROJECT_SOURCE_DIR}/)
list(APPEND VLX_PUBLIC_HEADERS ${VLX_FACE_GENERATED}/vellorix/codes.h)
install(FILES ${VLX_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vellorix COMPONENT dev)

install(TARGETS vellorix EXPORT VellorixTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)
install(TARGETS vellorix_static EXPORT VellorixTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
install(EXPORT VellorixTargets NAMESPACE Vellorix:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Vellorix COMPONENT dev)

include(CMakePackageConfigHelpers)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/VellorixConfig.cmake.in
  ${PROJECT_BINARY_DIR}/VellorixConfig.cmake INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Vellorix)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/VellorixConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/VellorixConfig.cmake ${PROJECT_BINARY_DIR}/VellorixConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Vellorix COMPONENT dev)

# The prefix is found from where the .pc file lies, so that an install with
# --prefix anywhere works. `pkg-config --libs vellorix` links the shared
# library; `pkg-config --static --libs vellorix` adds what the static one
# needs besides (Libs.private, Requires.private).
set(VLX_PC_LINK_FLAGS "")
if(VLX_SANITIZE)
  set(VLX_PC_LINK_FLAGS " -fsanitize=address,undefined")
endif()
file(RELATIVE_PATH VLX_PC_UP "/p/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/p")
configure_file(${PROJECT_SOURCE_DIR}/cmake/vellorix.pc.in ${PROJECT_BINARY_DIR}/vellorix.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vellorix.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
