# The shipped image, dist/PelquinCmd.exe: signed and verified when a signing
# identity is configured, else a copy of the unsigned image, and the build says so.
#
# Settings that may hold a PKCS#11 URI or `-` are STRINGs: a FILEPATH would
# turn `pkcs11:...` into a path under the working folder. A URI's `;` is kept
# out of CMake's list handling by $<SEMICOLON>, so it reaches the signing
# script as one argument. Secrets never pass through here: the pass file's
# name does, the script reads what is in it.

set(PELQUIN_SIGN_CERT "" CACHE STRING
  "Code-signing certificate chain: a file (PEM or DER), or a pkcs11: URI of the certificate in the token")
set(PELQUIN_SIGN_KEY "" CACHE STRING
  "Private key of the certificate: a file, or a pkcs11: URI (RFC 7512) of the key in a token")
set(PELQUIN_SIGN_PASS_FILE "" CACHE STRING
  "File holding the key's password or the token's PIN; - reads it from standard input")
set(PELQUIN_PKCS11_MODULE "" CACHE FILEPATH "PKCS#11 module of the token holding the key")
set(PELQUIN_PKCS11_ENGINE "" CACHE FILEPATH
  "OpenSSL engine that reaches the token, a file named pkcs11.so; empty: OpenSSL finds its own")
set(PELQUIN_TIMESTAMP_URL "" CACHE STRING "RFC 3161 time-stamping servers, tried in order (a ;-list)")
set(PELQUIN_SIGN_TRUST /etc/ssl/certs/ca-certificates.crt CACHE FILEPATH
  "CA bundle the signed image's signature and time stamp must verify against")
# Caches made before these settings could hold URIs typed them FILEPATH.
foreach(var IN ITEMS PELQUIN_SIGN_CERT PELQUIN_SIGN_KEY PELQUIN_SIGN_PASS_FILE)
  set_property(CACHE ${var} PROPERTY TYPE STRING)
endforeach()

set(shipped ${CMAKE_BINARY_DIR}/dist/PelquinCmd.exe)

set(signing_settings PELQUIN_SIGN_CERT PELQUIN_SIGN_KEY PELQUIN_SIGN_PASS_FILE
                     PELQUIN_PKCS11_MODULE PELQUIN_PKCS11_ENGINE PELQUIN_TIMESTAMP_URL)
set(given "")
foreach(var IN LISTS signing_settings)
  if(NOT "${${var}}" STREQUAL "")
    list(APPEND given ${var})
  endif()
endforeach()

if(NOT given)
  message(STATUS "dist/PelquinCmd.exe will be unsigned: set PELQUIN_SIGN_CERT, PELQUIN_SIGN_KEY "
                 "and PELQUIN_TIMESTAMP_URL to sign it")
  add_custom_command(OUTPUT ${shipped}
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:PelquinCmd> ${shipped}
    DEPENDS PelquinCmd
    COMMENT "dist/PelquinCmd.exe is UNSIGNED: no signing identity is configured"
    VERBATIM)
  return()
endif()

# Any signing setting means signing, so a half-given identity stops here,
# naming what is missing, instead of shipping an unsigned image.
string(REPLACE ";" ", " given_text "${given}")
set(problems "")
# problem(TEXT...): one line of the message, its parts joined as written.
function(problem)
  set(line "")
  math(EXPR last "${ARGC} - 1")
  foreach(i RANGE ${last})
    string(APPEND line "${ARGV${i}}")
  endforeach()
  set(problems "${problems}\n  - ${line}" PARENT_SCOPE)
endfunction()

set(token_key FALSE)
set(token_cert FALSE)
if(PELQUIN_SIGN_KEY MATCHES "^[Pp][Kk][Cc][Ss]11:")
  set(token_key TRUE)
endif()
if(PELQUIN_SIGN_CERT MATCHES "^[Pp][Kk][Cc][Ss]11:")
  set(token_cert TRUE)
endif()

if("${PELQUIN_SIGN_KEY}" STREQUAL "")
  problem("PELQUIN_SIGN_KEY is not set: the certificate's private key, a file or a pkcs11: URI of the key in a token")
endif()
if("${PELQUIN_SIGN_CERT}" STREQUAL "")
  problem("PELQUIN_SIGN_CERT is not set: the code-signing certificate chain, a file or a pkcs11: URI")
endif()
if("${PELQUIN_TIMESTAMP_URL}" STREQUAL "")
  problem("PELQUIN_TIMESTAMP_URL is not set: signing needs one or more RFC 3161 time-stamping servers "
          "(without a time stamp the signature stops verifying when the certificate expires)")
endif()
foreach(url IN LISTS PELQUIN_TIMESTAMP_URL)
  if(NOT url MATCHES "^https?://")
    problem("PELQUIN_TIMESTAMP_URL: '${url}' is not an http:// or https:// URL")
  endif()
endforeach()

if(token_key OR token_cert)
  if("${PELQUIN_PKCS11_MODULE}" STREQUAL "")
    problem("PELQUIN_PKCS11_MODULE is not set: a pkcs11: URI needs the token's PKCS#11 module "
            "(for example /usr/lib/softhsm/libsofthsm2.so)")
  endif()
endif()
if(token_cert AND NOT token_key)
  problem("PELQUIN_SIGN_CERT is a pkcs11: URI but PELQUIN_SIGN_KEY is not: the key must be in the same token")
endif()
if(token_key AND "${PELQUIN_SIGN_PASS_FILE}" STREQUAL "")
  problem("PELQUIN_SIGN_PASS_FILE is not set: the token's PIN is read from it (or - for standard input)")
endif()
if(NOT "${PELQUIN_PKCS11_MODULE}" STREQUAL "" AND NOT token_key)
  problem("PELQUIN_PKCS11_MODULE is set but PELQUIN_SIGN_KEY is not a pkcs11: URI of a key in the token")
endif()
if(NOT "${PELQUIN_PKCS11_ENGINE}" STREQUAL "")
  if("${PELQUIN_PKCS11_MODULE}" STREQUAL "")
    problem("PELQUIN_PKCS11_ENGINE is set but PELQUIN_PKCS11_MODULE is not: the engine reaches a token through its module")
  endif()
  # osslsigncode takes the engine's id from its file name ("bad engine id" otherwise).
  get_filename_component(engine_name "${PELQUIN_PKCS11_ENGINE}" NAME)
  if(NOT engine_name STREQUAL "pkcs11.so")
    problem("PELQUIN_PKCS11_ENGINE must name a file called pkcs11.so, not ${engine_name} "
            "(or be left empty)")
  endif()
endif()
foreach(var IN ITEMS PELQUIN_SIGN_KEY PELQUIN_SIGN_CERT)
  if("${${var}}" MATCHES "[;?][Pp][Ii][Nn]-[Vv][Aa][Ll][Uu][Ee]=")
    problem("${var} holds the PIN (pin-value=): it would stand in CMakeCache.txt and on command lines; "
            "put it in the file PELQUIN_SIGN_PASS_FILE names")
    # Not even in the cache of a failed configure.
    unset(${var} CACHE)
    set(${var} "")
  endif()
endforeach()

# Files must be there now, named absolutely: a STRING setting is not made
# absolute by CMake, and the build runs in another folder.
set(files PELQUIN_SIGN_TRUST PELQUIN_PKCS11_MODULE PELQUIN_PKCS11_ENGINE)
if(NOT token_key)
  list(APPEND files PELQUIN_SIGN_KEY)
endif()
if(NOT token_cert)
  list(APPEND files PELQUIN_SIGN_CERT)
endif()
if(NOT PELQUIN_SIGN_PASS_FILE STREQUAL "-")
  list(APPEND files PELQUIN_SIGN_PASS_FILE)
endif()
set(depends "")
foreach(var IN LISTS files)
  set(path "${${var}}")
  if(path STREQUAL "")
    continue()
  elseif(NOT IS_ABSOLUTE "${path}")
    problem("${var} must be an absolute path, not ${path}")
  elseif(NOT EXISTS "${path}" OR IS_DIRECTORY "${path}")
    problem("${var}: there is no file ${path}")
  else()
    list(APPEND depends "${path}")
  endif()
endforeach()

if(problems)
  message(FATAL_ERROR "Signing is not fully configured (given: ${given_text}):${problems}\n"
                      "Set what is missing, or clear all of ${given_text} to build an unsigned image.")
endif()

string(REPLACE ";" "$<SEMICOLON>" key_arg "${PELQUIN_SIGN_KEY}")
string(REPLACE ";" "$<SEMICOLON>" cert_arg "${PELQUIN_SIGN_CERT}")
set(sign_args --in $<TARGET_FILE:PelquinCmd> --out ${shipped} --cert "${cert_arg}" --key "${key_arg}"
              --trust ${PELQUIN_SIGN_TRUST})
if(token_key)
  list(APPEND sign_args --pkcs11-module ${PELQUIN_PKCS11_MODULE})
  if(PELQUIN_PKCS11_ENGINE)
    list(APPEND sign_args --pkcs11-engine ${PELQUIN_PKCS11_ENGINE})
  endif()
endif()
if(NOT PELQUIN_SIGN_PASS_FILE STREQUAL "")
  string(REPLACE ";" "$<SEMICOLON>" pass_arg "${PELQUIN_SIGN_PASS_FILE}")
  list(APPEND sign_args --pass-file "${pass_arg}")
endif()
foreach(url IN LISTS PELQUIN_TIMESTAMP_URL)
  list(APPEND sign_args --timestamp-url ${url})
endforeach()

# A PIN typed at the build's terminal needs the terminal: Ninja's console pool.
set(terminal "")
if(PELQUIN_SIGN_PASS_FILE STREQUAL "-")
  set(terminal USES_TERMINAL)
endif()

if(token_key)
  message(STATUS "dist/PelquinCmd.exe will be signed with the key in the token (${PELQUIN_SIGN_KEY})")
else()
  message(STATUS "dist/PelquinCmd.exe will be signed with the key file ${PELQUIN_SIGN_KEY}")
endif()
# Signed again whenever the image or a file of the identity (certificate,
# key, pass file, trust bundle) changes; Ninja also signs again when a setting
# changes the command.
add_custom_command(OUTPUT ${shipped}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/dist
  COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/cmake/sign_image.py ${sign_args}
  DEPENDS PelquinCmd ${PROJECT_SOURCE_DIR}/cmake/sign_image.py ${depends}
  COMMENT "Signing and verifying dist/PelquinCmd.exe"
  ${terminal}
  VERBATIM)
