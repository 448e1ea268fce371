# pelquin_add_pytest(NAME name FILES file... [ENV VAR=value...] [TIMEOUT seconds] [COST seconds])
# One pytest suite as one test, run by Debian's interpreter (the one with
# python3-pytest, -pefile, -asn1crypto and -cryptography). pytest's temp
# folders go in the build tree, one a suite, emptied at each run, not in /tmp,
# where pytest would keep the last three runs. Every suite finds the shared
# helpers (tests/support) and the release kit (release/) on its PYTHONPATH
# and the source tree in PELQUIN_SOURCE_DIR. While a case runs longer than a
# minute, the suite says which every minute (tests/support/pelquin_heartbeat.py),
# so a suite stopped at its time limit still says what it was waiting for.
# A suite given the pinned build root's cache (XDG_CACHE_HOME=${PELQUIN_ROOT_CACHE}
# in ENV) runs after the test that makes that root (the pinned_build_root
# fixture, tests/CMakeLists.txt), so it never makes one inside its own limit.
# COST: about how long the suite runs on a 2-core machine. A fresh tree has
# no timings of its own, and ctest starts the costliest tests first: the
# long suites, which wait on downloads and single-threaded steps between
# their builds, start at once and the short tests fill the cores around
# them, instead of a long suite starting last and running alone at the end.
function(pelquin_add_pytest)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "NAME;TIMEOUT;COST" "FILES;ENV")
  if(NOT arg_NAME OR NOT arg_FILES OR arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "pelquin_add_pytest(NAME name FILES file... [ENV VAR=value...] [TIMEOUT seconds] "
                        "[COST seconds]), "
                        "not: ${ARGV}")
  endif()
  list(TRANSFORM arg_FILES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  add_test(NAME ${arg_NAME}
    COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider -p pelquin_heartbeat -rA
            --basetemp=${CMAKE_CURRENT_BINARY_DIR}/pytest-${arg_NAME} ${arg_FILES})
  set_tests_properties(${arg_NAME} PROPERTIES ENVIRONMENT
    "PELQUIN_SOURCE_DIR=${PROJECT_SOURCE_DIR};PYTHONPATH=${PROJECT_SOURCE_DIR}/tests/support:${PROJECT_SOURCE_DIR}/release;PYTHONDONTWRITEBYTECODE=1;${arg_ENV}")
  foreach(setting IN LISTS arg_ENV)
    if(setting MATCHES "^XDG_CACHE_HOME=(.*)$")
      if(NOT CMAKE_MATCH_1 STREQUAL PELQUIN_ROOT_CACHE)
        message(FATAL_ERROR "pelquin_add_pytest(NAME ${arg_NAME}): XDG_CACHE_HOME=${CMAKE_MATCH_1} is not the run's "
                            "one root cache; give XDG_CACHE_HOME=\${PELQUIN_ROOT_CACHE}")
      endif()
      set_tests_properties(${arg_NAME} PROPERTIES FIXTURES_REQUIRED pinned_build_root LABELS build-root)
    endif()
  endforeach()
  if(arg_TIMEOUT)
    set_tests_properties(${arg_NAME} PROPERTIES TIMEOUT ${arg_TIMEOUT})
  endif()
  if(arg_COST)
    set_tests_properties(${arg_NAME} PROPERTIES COST ${arg_COST})
  endif()
endfunction()
