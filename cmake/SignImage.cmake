# Signs a PE image with Authenticode (SHA-256) and an RFC 3161 time stamp.
# Run as a script by the build:
#   cmake -DIN=... -DOUT=... -DCERT=... -DKEY=... [-DPASS_FILE=...]
#         (-DTIMESTAMP_URL=... | -DTSA_CERTS=... -DTSA_KEY=... [-DTSA_TIME=...])
#         -P SignImage.cmake
# The key's password is read by osslsigncode from PASS_FILE: it never stands
# on a command line, and osslsigncode's output is shown only when it fails.

foreach(var IN ITEMS IN OUT CERT KEY)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "SignImage: ${var} is not set")
  endif()
endforeach()

find_program(OSSLSIGNCODE osslsigncode REQUIRED)
set(args sign -certs "${CERT}" -key "${KEY}" -h sha256 -n PelquinCmd -in "${IN}" -out "${OUT}.tmp")
if(PASS_FILE)
  list(APPEND args -readpass "${PASS_FILE}")
endif()
if(TIMESTAMP_URL)
  list(APPEND args -ts "${TIMESTAMP_URL}")
elseif(TSA_CERTS AND TSA_KEY)
  # An offline time-stamping authority, for tests.
  list(APPEND args -TSA-certs "${TSA_CERTS}" -TSA-key "${TSA_KEY}")
  if(TSA_TIME)
    list(APPEND args -TSA-time "${TSA_TIME}")
  endif()
else()
  message(FATAL_ERROR "SignImage: a shipped image needs a time stamp: set TIMESTAMP_URL")
endif()

file(REMOVE "${OUT}.tmp")
execute_process(COMMAND "${OSSLSIGNCODE}" ${args}
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  file(REMOVE "${OUT}.tmp")
  message(FATAL_ERROR "SignImage: osslsigncode failed (${result}):\n${output}")
endif()
file(RENAME "${OUT}.tmp" "${OUT}")
