# The engine as a library for other programs: `cmake --install` puts the
# engine and support libraries, the headers an application includes (under
# include/vellorix/), the CMake package Vellorix (target Vellorix::vellorix),
# vellorix.pc, the two programs, the .desktop file and the icon in the prefix.

# What an application links: the engine, and through it the support layer.
add_library(vellorix INTERFACE)
target_link_libraries(vellorix INTERFACE vlx_engine)
add_library(Vellorix::vellorix ALIAS vellorix)
if(VLX_SANITIZE)
  # Libraries built with the sanitizers need their run-time in the program.
  target_link_options(vellorix INTERFACE -fsanitize=address,undefined)
endif()

# The headers VEKBlobDB.h needs to compile. Test hooks (FaultEnv.h) and the
# engine's own inner headers (journal, logging macros, block reader) stay
# behind.
set(VLX_PUBLIC_HEADERS
  engine/VEKBlobDB.h
  engine/ResultCodes.h
  engine/ResultText.h
  engine/DbFormat.h
  engine/ChunkedMap.h
  engine/LargeAlloc.h
  support/Env.h
  support/VEKLogfile.h
  support/Format.h
  support/ZUException.h
  support/ZUFile.h
  support/ZUSupport.h
  support/ZUCompressor.h
  support/BitVector.h
)
list(TRANSFORM VLX_PUBLIC_HEADERS PREPEND ${PROJECT_SOURCE_DIR}/)
install(FILES ${VLX_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vellorix COMPONENT dev)

install(TARGETS vellorix vlx_engine vlx_support EXPORT VellorixTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
install(EXPORT VellorixTargets NAMESPACE Vellorix:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Vellorix COMPONENT dev)

include(CMakePackageConfigHelpers)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/VellorixConfig.cmake.in
  ${PROJECT_BINARY_DIR}/VellorixConfig.cmake INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Vellorix)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/VellorixConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/VellorixConfig.cmake ${PROJECT_BINARY_DIR}/VellorixConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Vellorix COMPONENT dev)

# The prefix is found from where the .pc file lies, so that an install with
# --prefix anywhere works.
set(VLX_PC_LINK_FLAGS "")
if(VLX_SANITIZE)
  set(VLX_PC_LINK_FLAGS " -fsanitize=address,undefined")
endif()
file(RELATIVE_PATH VLX_PC_UP "/p/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/p")
configure_file(${PROJECT_SOURCE_DIR}/cmake/vellorix.pc.in ${PROJECT_BINARY_DIR}/vellorix.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vellorix.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
