# Checks of the build's prerequisites. A failed check stops the configure step with one line
# that names the Debian package supplying what is missing, before anything is compiled.
include_guard(GLOBAL)

# quenza_require(<variable> <package> <what is missing>): stops unless <variable> is true. A
# failed check's cached result is dropped, so the configure after the install looks again.
function(quenza_require variable package missing)
  if(NOT ${variable})
    unset(${variable} CACHE)
    # The leading space keeps CMake from wrapping the line.
    message(FATAL_ERROR " Debian package ${package} missing: ${missing}"
                        " (tools/install-deps.sh installs it)")
  endif()
endfunction()

# quenza_require_program(<variable> <program> <package>): finds <program> into <variable>.
function(quenza_require_program variable program package)
  find_program(${variable} ${program})
  quenza_require(${variable} ${package} "no ${program} on the PATH")
endfunction()
