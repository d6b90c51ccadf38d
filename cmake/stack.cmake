# What the tests' build takes from stack/stack.py, the one set-up of ports,
# IPC namespace, users and servers:
#   PTZ_PYTHON          the interpreter its first line names, the one the
#                       scripts run it with (the system's, which
#                       scripts/install-deps installs). A python3 found first
#                       on PATH may be a version manager's shim, seconds to
#                       start for every test.
#   PTZ_TIME_SCALE_MAX  the most a wait's base limit is scaled by on a busy
#                       machine (its TIME_SCALE_MAX)
# and ptz_scaled_timeout(VAR BASE_SECONDS): CTest's own limit on a test whose
# base (what it takes at most on an idle machine, with room) is BASE_SECONDS:
# that times PTZ_TIME_SCALE_MAX, so that a busy machine stays within it and a
# stuck step's scaled limit runs out, naming the step, before CTest stops the
# test.
set(PTZ_STACK_PY ${PROJECT_SOURCE_DIR}/stack/stack.py)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PTZ_STACK_PY})
file(STRINGS ${PTZ_STACK_PY} PTZ_PYTHON LIMIT_COUNT 1)
string(REGEX REPLACE "^#!" "" PTZ_PYTHON "${PTZ_PYTHON}")
file(STRINGS ${PTZ_STACK_PY} PTZ_TIME_SCALE_MAX REGEX "^TIME_SCALE_MAX = [0-9]+$")
string(REGEX REPLACE "^TIME_SCALE_MAX = " "" PTZ_TIME_SCALE_MAX "${PTZ_TIME_SCALE_MAX}")
if(NOT PTZ_PYTHON MATCHES "^/" OR NOT PTZ_TIME_SCALE_MAX)
  message(FATAL_ERROR "${PTZ_STACK_PY}: no interpreter on its first line, or no TIME_SCALE_MAX")
endif()

function(ptz_scaled_timeout var base)
  math(EXPR seconds "${base} * ${PTZ_TIME_SCALE_MAX}")
  set(${var} ${seconds} PARENT_SCOPE)
endfunction()
