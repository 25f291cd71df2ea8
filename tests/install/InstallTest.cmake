# Installs the build tree into a fresh prefix, then configures, builds and
# runs the example program of docs/api.md against the installed package, as
# a program outside the tree would. Run with cmake -P; needs BUILD_DIR,
# SOURCE_DIR, WORK_DIR and GENERATOR.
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

# Everything the package promises is in the prefix, and no test hook.
foreach(f include/vellorix/VEKBlobDB.h include/vellorix/Env.h include/vellorix/ResultCodes.h
          bin/zutools-cli share/applications/zutools.desktop share/icons/hicolor/scalable/apps/zutools.svg)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
file(GLOB_RECURSE pc ${prefix}/*/vellorix.pc)
file(GLOB_RECURSE config ${prefix}/*/VellorixConfig.cmake)
file(GLOB_RECURSE hooks ${prefix}/*/FaultEnv.h ${prefix}/*/JournalFile.h ${prefix}/*/EngineLog.h)
if(NOT pc OR NOT config)
  message(FATAL_ERROR "vellorix.pc or VellorixConfig.cmake not installed")
endif()
if(hooks)
  message(FATAL_ERROR "inner headers installed: ${hooks}")
endif()

run("configure the example" ${CMAKE_COMMAND} -S ${SOURCE_DIR}/docs/example -B ${WORK_DIR}/app -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=Release)
run("build the example" ${CMAKE_COMMAND} --build ${WORK_DIR}/app)
run("run the example" ${WORK_DIR}/app/app ${WORK_DIR}/example.vdb)
if(NOT last_output MATCHES "hello, world")
  message(FATAL_ERROR "the example printed:\n${last_output}")
endif()

# The same program built by hand with what pkg-config says.
find_program(PKG_CONFIG pkg-config)
find_program(CXX NAMES c++ g++ clang++)
if(PKG_CONFIG AND CXX)
  get_filename_component(pcdir ${pc} DIRECTORY)
  set(ENV{PKG_CONFIG_PATH} ${pcdir})
  run("pkg-config" ${PKG_CONFIG} --cflags --libs vellorix)
  string(STRIP "${last_output}" flags)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  run("build with pkg-config" ${CXX} -std=c++17 ${SOURCE_DIR}/docs/example/main.cpp ${flags}
      -o ${WORK_DIR}/app-pc)
  run("run the pkg-config build" ${WORK_DIR}/app-pc ${WORK_DIR}/example-pc.vdb)
endif()
file(REMOVE_RECURSE ${WORK_DIR})
