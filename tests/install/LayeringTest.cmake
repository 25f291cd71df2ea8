# The layering check refuses a header reached by a path and lets bare names
# through. Run with -DSOURCE_DIR=<the tree> -DWORK_DIR=<scratch>.
set(check ${SOURCE_DIR}/cmake/CheckLayering.cmake)
file(REMOVE_RECURSE ${WORK_DIR})
file(WRITE ${WORK_DIR}/tree/engine/Open.cpp "#include \"JournalFile.h\"\n#include <vector>\n")
file(WRITE ${WORK_DIR}/tree/tool/Good.cpp "#include \"VEKBlobDB.h\"\n#include <sys/stat.h>\n#include <QtCore/QString>\n")
# The public face is included by its path, by its implementation, its own
# headers and the tests.
file(WRITE ${WORK_DIR}/tree/lib/DB.cpp "#include <vellorix/db.h>\n#include \"VEKBlobDB.h\"\n")
file(WRITE ${WORK_DIR}/tree/include/vellorix/db.h "#include \"vellorix/status.h\"\n")
file(WRITE ${WORK_DIR}/tree/tests/capi/capi_test.c "#include <vellorix/vellorix.h>\n")
execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${WORK_DIR}/tree -DSTAMP=${WORK_DIR}/ok.stamp -P ${check}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0 OR NOT EXISTS ${WORK_DIR}/ok.stamp)
  message(FATAL_ERROR "bare names were refused:\n${out}")
endif()

foreach(bad "#include \"../engine/internal/JournalFile.h\""
            "#include \"internal/IndexPages.h\""
            "  #  include <testing/FaultEnv.h>"
            "#include \"engine/VEKBlobDB.h\""
            "#include \"./Verify.h\""
            "#include <vellorix/db.h>")
  file(WRITE ${WORK_DIR}/tree/cli/Bad.cpp "${bad}\n")
  file(REMOVE ${WORK_DIR}/bad.stamp)
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${WORK_DIR}/tree -DSTAMP=${WORK_DIR}/bad.stamp -P ${check}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(rc EQUAL 0 OR EXISTS ${WORK_DIR}/bad.stamp OR NOT out MATCHES "cli/Bad.cpp")
    message(FATAL_ERROR "'${bad}' passed the layering check:\n${out}")
  endif()
endforeach()
