# Run as a build step (cmake -P) over every source of the tree. Each layer
# reaches a header only through the include folders its target is given: the
# engine's inner headers (engine/internal) and the test hooks (support/testing)
# are given only to the engine's own sources and to the tests. A header named
# by a path (`../engine/JournalFile.h`, `internal/JournalFile.h`) would slip
# past that, so project headers are included by their bare name. The public
# face (include/vellorix/) is included as <vellorix/NAME.h>, the way a
# program outside the tree includes it, and only by its own implementation
# (lib), its own headers and the tests: the tool and the programs keep to
# the engine.
#
# Inputs: SOURCE_DIR (the tree's root), STAMP (touched when all is well).
set(folders support fsutil engine lib include tool cli gui fuzz bench tests)
set(bad "")
foreach(folder IN LISTS folders)
  file(GLOB_RECURSE files "${SOURCE_DIR}/${folder}/*.h" "${SOURCE_DIR}/${folder}/*.cpp" "${SOURCE_DIR}/${folder}/*.c")
  if(folder STREQUAL "lib" OR folder STREQUAL "include" OR folder STREQUAL "tests")
    set(face "")
  else()
    set(face "|vellorix/")
  endif()
  foreach(f IN LISTS files)
    file(STRINGS "${f}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
    foreach(line IN LISTS lines)
      if(line MATCHES "#[ \t]*include[ \t]*[\"<](\\.|[^\">]*\\.\\.|internal/|testing/|common/|support/|fsutil/|engine/|lib/|include/|tool/|cli/|gui/|fuzz/|bench/|tests/${face})")
        file(RELATIVE_PATH rel "${SOURCE_DIR}" "${f}")
        string(STRIP "${line}" line)
        string(APPEND bad "  ${rel}: ${line}\n")
      endif()
    endforeach()
  endforeach()
endforeach()
if(bad)
  message(FATAL_ERROR "Project headers must be included by their bare name, so that each "
                      "layer sees only the headers its target is given:\n${bad}")
endif()
file(TOUCH "${STAMP}")
