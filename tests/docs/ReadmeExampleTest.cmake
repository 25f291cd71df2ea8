# The C++ example on README's first page is a program docs/example builds
# against the installed package (install_package compiles it): the
# block between <!-- example --> and <!-- /example --> must hold that file's
# text exactly, so that the page never shows code that does not build.
#   cmake -DREADME=... -DEXAMPLE=... -P ReadmeExampleTest.cmake
file(READ "${README}" readme)
file(READ "${EXAMPLE}" example)
set(open "<!-- example -->\n```cpp\n")
set(close "```\n<!-- /example -->")
string(FIND "${readme}" "${open}" start)
string(FIND "${readme}" "${close}" end)
if(start EQUAL -1 OR end EQUAL -1)
  message(FATAL_ERROR "${README} has no block between \"<!-- example -->\" + ```cpp and ``` + \"<!-- /example -->\"")
endif()
string(LENGTH "${open}" openLength)
math(EXPR from "${start} + ${openLength}")
math(EXPR length "${end} - ${from}")
if(length LESS 0)
  message(FATAL_ERROR "${README}: \"<!-- /example -->\" comes before \"<!-- example -->\"")
endif()
string(SUBSTRING "${readme}" ${from} ${length} block)
if(NOT block STREQUAL example)
  file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/readme_example.cpp" "${block}")
  message(FATAL_ERROR "The example in ${README} differs from ${EXAMPLE}; the README's block is in "
                      "${CMAKE_CURRENT_BINARY_DIR}/readme_example.cpp (diff the two, then make them one)")
endif()
message(STATUS "README's example is ${EXAMPLE}")
