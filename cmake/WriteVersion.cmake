# Writes the header that names the build's version and commit (run at every build, so that
# the commit is the one built; the file changes only when they do).
# -DSOURCE_DIR=<tree> -DOUTPUT=<header> -DVERSION=<x.y.z>
find_package(Git QUIET)
set(commit "unknown")
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} describe --always --dirty --abbrev=12
                  OUTPUT_VARIABLE described OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE failed ERROR_QUIET)
  if(NOT failed AND described)
    set(commit ${described})
  endif()
endif()
string(CONCAT text "#pragma once\n// Written by cmake/WriteVersion.cmake at build time.\n"
       "#define QUENZA_VERSION \"${VERSION}\"\n#define QUENZA_COMMIT \"${commit}\"\n")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT "${old}" STREQUAL "${text}")
  file(WRITE ${OUTPUT} "${text}")
endif()
