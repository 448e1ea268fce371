# What the build ships, in dist/. The test tree (win32 preset) ships an
# unsigned copy of the image and refuses signing settings; the release tree
# (release preset) signs, time-stamps and verifies every program it ships,
# PelquinCmd.exe and pelquin_smoke.exe, and writes their SHA256SUMS.
#
# Settings that may hold a PKCS#11 URI or `-` are STRINGs: a FILEPATH would
# turn `pkcs11:...` into a path under the working folder. How signing works
# lives in the release kit (release/pelquin_release); CMake says what ships
# and hands the settings over once. Secrets never pass through here: the
# pass file's name does, the kit reads what is in it.

# Debian's interpreter, the one with python3-asn1crypto and python3-cryptography
# (a python3 earlier on PATH may be another).
set(release_python /usr/bin/python3)
set(dist ${CMAKE_BINARY_DIR}/dist)
# The signing settings and the release kit's option for each, in one order:
# release/settings.list, which the kit reads too.
set(signing_list ${PROJECT_SOURCE_DIR}/release/settings.list)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${signing_list})
file(STRINGS ${signing_list} signing_lines REGEX "^PELQUIN_")
set(signing_settings "")
set(signing_options "")
foreach(line IN LISTS signing_lines)
  string(REGEX MATCH "^([A-Z0-9_]+) (--[a-z0-9-]+)$" pair "${line}")
  if(NOT pair)
    message(FATAL_ERROR "${signing_list}: '${line}' is not 'NAME --option'")
  endif()
  list(APPEND signing_settings ${CMAKE_MATCH_1})
  list(APPEND signing_options ${CMAKE_MATCH_2})
endforeach()
set(system_bundle /etc/ssl/certs/ca-certificates.crt)

option(PELQUIN_RELEASE "The release tree: sign every shipped program (the release preset sets it)" OFF)
if(PELQUIN_RELEASE AND BUILD_TESTING)
  # The tests run in the win32 tree; signing settings must never reach it.
  message(FATAL_ERROR "The release tree builds no tests:\n"
                      "  configure it with cmake --preset release (BUILD_TESTING=OFF); tests run in the win32 tree")
endif()

if(NOT PELQUIN_RELEASE)
  set(held "")
  foreach(var IN LISTS signing_settings)
    # An older cache's default trust is no signing setting.
    if(NOT "${${var}}" STREQUAL "" AND NOT "${${var}}" STREQUAL "${system_bundle}")
      list(APPEND held ${var})
    endif()
  endforeach()
  if(held)
    string(REPLACE ";" ", " held_text "${held}")
    # A line that starts with a space is printed as it is, not wrapped.
    message(FATAL_ERROR "This tree tests the unsigned image and never signs:\n"
                        "  ${held_text} belong in the release tree (cmake --preset release); "
                        "clear them here with cmake --preset win32 -U 'PELQUIN_*'")
  endif()
  message(STATUS "dist/PelquinCmd.exe will be unsigned: signed programs come from the release tree "
                 "(cmake --preset release)")
  add_custom_command(OUTPUT ${dist}/PelquinCmd.exe
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:PelquinCmd> ${dist}/PelquinCmd.exe
    DEPENDS PelquinCmd
    COMMENT "dist/PelquinCmd.exe is UNSIGNED: this is the test tree"
    VERBATIM)
  add_custom_target(PelquinCmd_dist ALL DEPENDS ${dist}/PelquinCmd.exe)
  return()
endif()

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
set(PELQUIN_SIGN_TRUST "" CACHE FILEPATH
  "CA bundle whose self-signed roots the signer's chain must reach; empty: ${system_bundle}")
set(PELQUIN_TIMESTAMP_TRUST "" CACHE FILEPATH
  "CA bundle whose self-signed roots the time stamp's chain must reach; empty: ${system_bundle}")
set(PELQUIN_TIMESTAMP_SECONDS "" CACHE STRING
  "How long one time-stamp server may take before the next is asked; empty: 60")
foreach(var IN ITEMS PELQUIN_SIGN_CERT PELQUIN_SIGN_KEY PELQUIN_SIGN_PASS_FILE PELQUIN_TIMESTAMP_SECONDS)
  set_property(CACHE ${var} PROPERTY TYPE STRING)
endforeach()

# A setting not given with -D comes from the environment variable of the
# same name, read at every configure (a CI job's secrets store sets them).
set(from_environment "")
foreach(var IN LISTS signing_settings)
  if("${${var}}" STREQUAL "" AND NOT "$ENV{${var}}" STREQUAL "")
    set(${var} "$ENV{${var}}")
    list(APPEND from_environment ${var})
  endif()
endforeach()
if(from_environment)
  string(REPLACE ";" ", " env_text "${from_environment}")
  message(STATUS "Signing settings from the environment: ${env_text}")
endif()
# A trust left empty is the system's bundle: said once each, as a company
# CA's root or TSA is not in it.
set(trust_settings PELQUIN_SIGN_TRUST PELQUIN_TIMESTAMP_TRUST)
set(trust_chains "the signer's chain" "the time stamp's chain")
foreach(var what IN ZIP_LISTS trust_settings trust_chains)
  if("${${var}}" STREQUAL "")
    message(STATUS "${var} is not set: ${what} must reach a root of the system bundle ${system_bundle} "
                   "(a company's own CA: set ${var} to its root)")
  endif()
endforeach()
# A setting given with -D stands in CMakeCache.txt and wins over the
# environment. Where the two disagree, configure says which it takes, both
# values, and how to take the other; a PIN the environment's URI holds is
# refused here too, before it could be shown or written down.
set(from_cache "")
foreach(var IN LISTS signing_settings)
  if(NOT var IN_LIST from_environment AND NOT "${${var}}" STREQUAL "")
    list(APPEND from_cache ${var})
    if("$ENV{${var}}" MATCHES "[;?&][Pp][Ii][Nn]-[Vv][Aa][Ll][Uu][Ee]=")
      message(FATAL_ERROR "Signing is not fully configured:\n  - the environment's ${var} holds the PIN "
                          "(pin-value=): unset it, and put the PIN in the file PELQUIN_SIGN_PASS_FILE names")
    endif()
    if(NOT "$ENV{${var}}" STREQUAL "" AND NOT "$ENV{${var}}" STREQUAL "${${var}}")
      message(STATUS "${var}: taking '${${var}}', given with -D (it stands in CMakeCache.txt), not the "
                     "environment's '$ENV{${var}}'; to take the environment's, configure with -U ${var} "
                     "(or -U 'PELQUIN_*'); to keep this one, unset ${var}")
    endif()
  endif()
endforeach()
# What the environment said of every setting, and the value each one given
# with -D took, for the build to notice a change made after this configure
# (names of files and URLs, no secrets).
set(configured_environment "")
foreach(var IN LISTS signing_settings)
  string(APPEND configured_environment "${var}=$ENV{${var}}\n")
  if(var IN_LIST from_cache)
    string(APPEND configured_environment "-D${var}=${${var}}\n")
  endif()
endforeach()

# How the settings hold together is the release kit's to say (it names every
# missing part at once). CMake keeps one rule: a PIN written into a pkcs11:
# URI is refused and taken out of the cache before anything is handed over.
foreach(var IN ITEMS PELQUIN_SIGN_KEY PELQUIN_SIGN_CERT)
  # In the path (;pin-value=) or in the query (?pin-value=, &pin-value=).
  if("${${var}}" MATCHES "[;?&][Pp][Ii][Nn]-[Vv][Aa][Ll][Uu][Ee]=")
    unset(${var} CACHE)
    message(FATAL_ERROR "Signing is not fully configured:\n  - ${var} holds the PIN (pin-value=): it would stand "
                        "in CMakeCache.txt and on command lines; put it in the file PELQUIN_SIGN_PASS_FILE names")
  endif()
endforeach()

set(token_key FALSE)
if(PELQUIN_SIGN_KEY MATCHES "^[Pp][Kk][Cc][Ss]11:")
  set(token_key TRUE)
endif()
# The identity's files: the shipped programs are signed again when one changes.
set(depends "")
foreach(var IN ITEMS PELQUIN_SIGN_CERT PELQUIN_SIGN_KEY PELQUIN_SIGN_PASS_FILE PELQUIN_SIGN_TRUST
                     PELQUIN_TIMESTAMP_TRUST PELQUIN_PKCS11_MODULE PELQUIN_PKCS11_ENGINE)
  set(path "${${var}}")
  if(path STREQUAL "" AND var MATCHES "_TRUST$")
    set(path ${system_bundle})  # the release kit's default
  endif()
  if(IS_ABSOLUTE "${path}" AND EXISTS "${path}" AND NOT IS_DIRECTORY "${path}")
    list(APPEND depends "${path}")
  endif()
endforeach()

# Every setting goes to the release kit (release/pelquin_release) once, in
# one arguments file, one argument a line, so a URI's `;` stays whole; it
# holds names of files, never what is in them. The kit checks the identity
# now, where its parts are files (validity, usage, key size and hashes, key
# and password, the chain up to a root of PELQUIN_SIGN_TRUST, the time-stamp
# URLs), and again when the build signs. It writes what CMake is to show as a
# script of its own.
set(signing_dir ${CMAKE_BINARY_DIR}/signing)
set(release_kit ${PROJECT_SOURCE_DIR}/release)
set(shipped ${dist}/PelquinCmd.exe ${dist}/pelquin_smoke.exe)
set(args "")
foreach(var option IN ZIP_LISTS signing_settings signing_options)
  if(var STREQUAL "PELQUIN_TIMESTAMP_URL")
    foreach(url IN LISTS PELQUIN_TIMESTAMP_URL)
      string(APPEND args "--timestamp-url\n${url}\n")
    endforeach()
  else()
    string(APPEND args "${option}\n${${var}}\n")
  endif()
endforeach()
string(APPEND args "--work\n${signing_dir}\n--configured-environment\n${signing_dir}/environment\n")
# What is signed is not this tree's build: the programs are built from the
# commit alone (its git archive) in the pinned Debian root
# (release/pelquin_release/build.py, in rootmake.py's root), so their bytes depend on the commit
# only, with their build record; what ships is those, signed, the record and
# SHA256SUMS. The root's bundle (what the root was made from, Debian's own
# signed files) goes beside dist/, in root-bundles/, for auditors: one per
# toolchain state, published once, never in dist/, which users download.
set(unsigned ${CMAKE_BINARY_DIR}/unsigned)
foreach(program IN ITEMS PelquinCmd pelquin_smoke)
  string(APPEND args "--image\n${unsigned}/${program}.exe\n${dist}/${program}.exe\n")
endforeach()
string(APPEND args "--sums\n${dist}/SHA256SUMS\n--buildinfo\n${unsigned}/PelquinCmd.buildinfo\n${dist}/PelquinCmd.buildinfo\n")
# Rewritten only when a setting changes, so the build signs again exactly then.
set(settings_file ${signing_dir}/settings.args)
file(WRITE ${settings_file}.new "${args}")
file(COPY_FILE ${settings_file}.new ${settings_file} ONLY_IF_DIFFERENT)
file(REMOVE ${settings_file}.new)

set(check_result ${signing_dir}/configure-check.cmake)
file(REMOVE ${check_result})
execute_process(COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${release_kit} PYTHONDONTWRITEBYTECODE=1
                        ${release_python} -m pelquin_release check @${settings_file} --result ${check_result}
                RESULT_VARIABLE check_exit OUTPUT_VARIABLE check_out ERROR_VARIABLE check_err)
if(NOT EXISTS ${check_result})
  message(FATAL_ERROR "Signing cannot work with these settings:\n  the release kit's check of the identity "
                      "stopped (exit code ${check_exit}): ${check_err}")
endif()
include(${check_result})
if(PELQUIN_SIGNING_WARNING_COUNT GREATER 0)
  foreach(i RANGE 1 ${PELQUIN_SIGNING_WARNING_COUNT})
    message(WARNING "Signing works, but:\n  ${PELQUIN_SIGNING_WARNING_${i}}")
  endforeach()
endif()
if(NOT check_exit EQUAL 0)
  message(FATAL_ERROR "${PELQUIN_SIGNING_ERROR}")
endif()

# A PIN typed at the build's terminal needs the terminal: Ninja's console pool.
set(terminal "")
if(PELQUIN_SIGN_PASS_FILE STREQUAL "-")
  set(terminal USES_TERMINAL)
endif()

if(token_key)
  message(STATUS "dist/ will be signed with the key in the token (${PELQUIN_SIGN_KEY})")
else()
  message(STATUS "dist/ will be signed with the key file ${PELQUIN_SIGN_KEY}")
endif()
file(GLOB release_kit_sources ${release_kit}/pelquin_release/*.py)
# The unsigned programs: built again when a commit is made or checked out
# (git's HEAD and its log move), and written only when their bytes change,
# so only a new program is signed again. The build refuses while tracked
# files have uncommitted changes, and a signing setting that the environment
# gave and that has changed since this configure.
execute_process(COMMAND git -C ${PROJECT_SOURCE_DIR} rev-parse --path-format=absolute --git-path HEAD
                        --git-path logs/HEAD
                OUTPUT_VARIABLE git_paths OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE git_exit)
if(NOT git_exit EQUAL 0)
  message(FATAL_ERROR "The release tree builds the programs from a commit:\n"
                      "  ${PROJECT_SOURCE_DIR} is not a git checkout; release from a clone of the source")
endif()
string(REPLACE "\n" ";" git_paths "${git_paths}")
set(git_moves "")
foreach(path IN LISTS git_paths)
  if(EXISTS ${path})
    list(APPEND git_moves ${path})
  endif()
endforeach()
file(WRITE ${signing_dir}/environment "${configured_environment}")
add_custom_command(OUTPUT ${unsigned}/built.stamp
  BYPRODUCTS ${unsigned}/PelquinCmd.exe ${unsigned}/pelquin_smoke.exe ${unsigned}/PelquinCmd.buildinfo
  COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${release_kit} PYTHONDONTWRITEBYTECODE=1
          ${release_python} -m pelquin_release build --repo ${PROJECT_SOURCE_DIR} --out ${unsigned}
          --bundle-out ${CMAKE_BINARY_DIR}/root-bundles --configured-environment ${signing_dir}/environment
  COMMAND ${CMAKE_COMMAND} -E touch ${unsigned}/built.stamp
  DEPENDS ${git_moves} ${release_kit_sources}
  COMMENT "Building PelquinCmd.exe and pelquin_smoke.exe from the commit in the pinned Debian root"
  VERBATIM)

# Every build, before anything is built or signed: a signing setting that
# the environment gave at configure and gives otherwise now stops the build,
# naming each and the configure to run (a build never signs with the old one).
add_custom_target(PelquinCmd_settings
  COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${release_kit} PYTHONDONTWRITEBYTECODE=1
          ${release_python} -m pelquin_release check-environment ${signing_dir}/environment
  COMMENT "Comparing the signing settings taken from the environment at configure with the environment now"
  VERBATIM)

# Signed again whenever a program, a setting (the arguments file) or a file
# of the identity (certificate, key, pass file, either trust bundle) changes.
add_custom_command(OUTPUT ${shipped} ${dist}/SHA256SUMS ${dist}/PelquinCmd.buildinfo ${dist}/PelquinCmd.buildinfo.p7s
                          ${CMAKE_BINARY_DIR}/handoff/README.txt
  COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${release_kit} PYTHONDONTWRITEBYTECODE=1
          ${release_python} -m pelquin_release sign @${settings_file}
  DEPENDS ${unsigned}/PelquinCmd.exe ${unsigned}/pelquin_smoke.exe ${unsigned}/PelquinCmd.buildinfo
          ${settings_file} ${release_kit_sources} ${depends}
  COMMENT "Signing, time-stamping and verifying dist/PelquinCmd.exe and dist/pelquin_smoke.exe"
  ${terminal}
  VERBATIM)
# The stamp here (not in the signing step's inputs): a new stamp alone signs nothing again.
add_custom_target(PelquinCmd_dist ALL DEPENDS ${unsigned}/built.stamp ${shipped} ${dist}/SHA256SUMS
                                              ${dist}/PelquinCmd.buildinfo ${dist}/PelquinCmd.buildinfo.p7s)
add_dependencies(PelquinCmd_dist PelquinCmd_settings)
# The hand-off the signing step wrote beside dist/ (what to publish, what to
# send out of band, the auditor's commands), printed at the end of every
# build, a no-op one too, for as long as that release is the one in dist/.
set(handoff ${CMAKE_BINARY_DIR}/handoff/README.txt)
add_custom_command(TARGET PelquinCmd_dist POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E cat ${handoff}
  VERBATIM)
