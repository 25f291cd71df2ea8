# Installs the build tree into a fresh prefix and uses it as a program
# outside the tree would: only the public headers are there, each compiles
# alone with nothing but the install's include folder (the C header as C
# too), the shared library exports only the face, and the example program
# of docs/api.md builds and runs against the shared and the static library,
# through the CMake package and through pkg-config. Run with cmake -P; needs
# BUILD_DIR, SOURCE_DIR, WORK_DIR and GENERATOR.
foreach(v BUILD_DIR SOURCE_DIR WORK_DIR GENERATOR)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "${v} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

run("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# Everything the package promises is in the prefix.
file(GLOB_RECURSE so1 ${prefix}/*/libvellorix.so.1)
file(GLOB_RECURSE archive ${prefix}/*/libvellorix.a)
file(GLOB_RECURSE pc ${prefix}/*/vellorix.pc)
file(GLOB_RECURSE config ${prefix}/*/VellorixConfig.cmake)
if(NOT so1 OR NOT archive OR NOT pc OR NOT config)
  message(FATAL_ERROR "not installed: libvellorix.so.1 (${so1}), libvellorix.a (${archive}), vellorix.pc (${pc}) "
                      "or VellorixConfig.cmake (${config})")
endif()
foreach(f bin/zutools-cli share/applications/zutools.desktop share/icons/hicolor/scalable/apps/zutools.svg)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()

# The headers are exactly the face's, and none reaches past the install.
file(GLOB_RECURSE headers RELATIVE ${prefix}/include ${prefix}/include/*)
list(SORT headers)
set(face vellorix/codes.h vellorix/db.h vellorix/env.h vellorix/export.h vellorix/options.h vellorix/status.h vellorix/vellorix.h)
if(NOT headers STREQUAL face)
  message(FATAL_ERROR "installed headers are not the public face:\n${headers}")
endif()
find_program(CXX NAMES c++ g++ clang++ REQUIRED)
find_program(CC NAMES cc gcc clang REQUIRED)
foreach(h IN LISTS headers)
  file(WRITE ${WORK_DIR}/alone.cpp "#include <${h}>\n#include <${h}>\nint main() { return 0; }\n")
  run("compile ${h} alone" ${CXX} -std=c++17 -Wall -Wextra -Wpedantic -Werror -fsyntax-only -I${prefix}/include
      ${WORK_DIR}/alone.cpp)
endforeach()
# The C API's header as C, the oldest C it promises.
file(WRITE ${WORK_DIR}/alone.c "#include <vellorix/vellorix.h>\nint main(void) { return vlx_strerror(0) == 0; }\n")
run("compile vellorix/vellorix.h as C" ${CC} -std=c99 -Wall -Wextra -Wpedantic -Werror -fsyntax-only
    -I${prefix}/include ${WORK_DIR}/alone.c)

# The shared library's dynamic symbols: the C API (vlx_*) and namespace
# vellorix, nothing of the engine or the support layer.
find_program(NM nm REQUIRED)
run("nm -D" ${NM} -D --defined-only -C ${so1})
string(REPLACE "\n" ";" symbols "${last_output}")
set(foreign "")
foreach(line IN LISTS symbols)
  if(line MATCHES "^[0-9a-f]* [A-Za-z] (.*)$")
    set(sym "${CMAKE_MATCH_1}")
    if(NOT sym MATCHES "^(vlx_[a-z_]+|vellorix::|typeinfo for vellorix::|typeinfo name for vellorix::|vtable for vellorix::|non-virtual thunk to vellorix::|VELLORIX_1\\.0$)")
      string(APPEND foreign "  ${sym}\n")
    endif()
  endif()
endforeach()
if(foreign)
  message(FATAL_ERROR "libvellorix.so.1 exports more than the face:\n${foreign}")
endif()
if(NOT last_output MATCHES "vlx_db_open" OR NOT last_output MATCHES "vellorix::DB::Open")
  message(FATAL_ERROR "libvellorix.so.1 lacks the face's symbols:\n${last_output}")
endif()

# The example through the CMake package, with the shared and the static
# library.
foreach(kind shared static)
  set(link_static OFF)
  if(kind MATCHES "^static$")
    set(link_static ON)
  endif()
  run("configure the example (${kind})" ${CMAKE_COMMAND} -S ${SOURCE_DIR}/docs/example -B ${WORK_DIR}/app-${kind}
      -G ${GENERATOR} -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=Release -DVLX_STATIC=${link_static})
  run("build the example (${kind})" ${CMAKE_COMMAND} --build ${WORK_DIR}/app-${kind})
  run("run the example (${kind})" ${WORK_DIR}/app-${kind}/app ${WORK_DIR}/example-${kind}.vdb)
  if(NOT last_output MATCHES "hello, world\nfirst 5 bytes: hello\n.*check: ok, 3 records")
    message(FATAL_ERROR "the example (${kind}) printed:\n${last_output}")
  endif()
endforeach()
run("ldd of the shared example" ldd ${WORK_DIR}/app-shared/app)
if(NOT last_output MATCHES "libvellorix\\.so\\.1 => ${prefix}")
  message(FATAL_ERROR "the shared example does not use the installed libvellorix.so.1:\n${last_output}")
endif()
run("ldd of the static example" ldd ${WORK_DIR}/app-static/app)
if(last_output MATCHES "libvellorix")
  message(FATAL_ERROR "the static example needs libvellorix.so:\n${last_output}")
endif()

# The same program built by hand with what pkg-config says: shared, and
# static (the archive named, the rest from --static).
find_program(PKG_CONFIG pkg-config REQUIRED)
get_filename_component(pcdir ${pc} DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${pcdir})
run("pkg-config" ${PKG_CONFIG} --cflags --libs vellorix)
string(STRIP "${last_output}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
get_filename_component(libdir ${so1} DIRECTORY)
run("build with pkg-config" ${CXX} -std=c++17 ${SOURCE_DIR}/docs/example/main.cpp ${flags} -Wl,-rpath,${libdir}
    -o ${WORK_DIR}/app-pc)
run("run the pkg-config build" ${WORK_DIR}/app-pc ${WORK_DIR}/example-pc.vdb)
run("pkg-config --static" ${PKG_CONFIG} --static --cflags --libs vellorix)
string(STRIP "${last_output}" flags)
string(REPLACE "-lvellorix" "-l:libvellorix.a" flags "${flags}")
separate_arguments(flags UNIX_COMMAND "${flags}")
run("build with pkg-config --static" ${CXX} -std=c++17 ${SOURCE_DIR}/docs/example/main.cpp ${flags}
    -o ${WORK_DIR}/app-pc-static)
run("run the static pkg-config build" ${WORK_DIR}/app-pc-static ${WORK_DIR}/example-pc-static.vdb)
file(REMOVE_RECURSE ${WORK_DIR})
