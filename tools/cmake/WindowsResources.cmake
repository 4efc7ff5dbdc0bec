# What the Windows program carries besides its code: the application manifest, the version
# information and the icon (compiled by windres), and an optional signature.
#
#   varkelo_windows_manifest(TARGET)   the manifest alone (test programs that show windows)
#   varkelo_windows_resources(TARGET)  manifest, version information and icon (the updaters)
#   varkelo_windows_sign(TARGET [CERT c KEY k | PKCS12 p] [PASSWORD_FILE f] [TIMESTAMP_URL u]
#                        [VERIFY_CA ca] [PUBLISHER name] [INSTALLED path])
#       strips, signs and verifies TARGET's file after every link (osslsigncode, then the
#       updater's own check for PUBLISHER, by default VARKELO_PUBLISHER), and checks it again on
#       every build; without a certificate or PKCS#12 file, given or from the build settings,
#       nothing is done. INSTALLED (relative to the install prefix): the installed file is
#       verified again, since a strip after signing (cmake --install --strip) drops the signature.
if(NOT WIN32 OR COMMAND varkelo_windows_resources)
  return()
endif()

set(VARKELO_SIGN_CERT "" CACHE FILEPATH "code-signing certificate (PEM, with its chain) for the Windows program; empty: unsigned")
set(VARKELO_SIGN_KEY "" CACHE FILEPATH "the private key of VARKELO_SIGN_CERT (PEM)")
set(VARKELO_SIGN_PKCS12 "" CACHE FILEPATH "instead of certificate and key: a PKCS#12 file holding both")
set(VARKELO_SIGN_PASSWORD_FILE "" CACHE FILEPATH
    "file holding the password of the key or PKCS#12 file; empty: the environment variable VARKELO_SIGN_PASSWORD at build time, if set")
set(VARKELO_SIGN_TIMESTAMP_URL "" CACHE STRING "RFC 3161 timestamping server for the signature; empty: not timestamped")
set(VARKELO_SIGN_VERIFY_CA "" CACHE FILEPATH
    "roots the signed program is verified against after signing; empty: VARKELO_TRUST_ANCHORS, else the system's")

# Cache variables, so that the functions called from other folders see them.
set(_varkelo_res_dir ${CMAKE_SOURCE_DIR}/app/win CACHE INTERNAL "")
find_program(VARKELO_WINDRES NAMES ${CMAKE_RC_COMPILER} x86_64-w64-mingw32-windres REQUIRED)
find_program(VARKELO_OSSLSIGNCODE osslsigncode)

# The OpenSSL the program carries, as tools/cmake/VarkeloOpenSSL.cmake names it.
if("${VARKELO_OPENSSL_VERSION}" STREQUAL "")
  message(FATAL_ERROR "cannot tell which OpenSSL the Windows program is built with")
endif()
set(_varkelo_openssl "${VARKELO_OPENSSL_VERSION}" CACHE INTERNAL "")

# The icon, drawn from its description by a build-machine tool; the tool's own build runs every time,
# since this build does not see its sources (nothing is done when they are unchanged).
include(ExternalProject)
set(_varkelo_mkico ${CMAKE_BINARY_DIR}/mkico/varkelo-mkico)
ExternalProject_Add(varkelo-mkico-build
  SOURCE_DIR ${CMAKE_SOURCE_DIR}/tools/mkico
  BINARY_DIR ${CMAKE_BINARY_DIR}/mkico
  CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS ${_varkelo_mkico})
set(_varkelo_icon ${CMAKE_BINARY_DIR}/app/win/varkelo.ico CACHE INTERNAL "")
add_custom_command(OUTPUT ${_varkelo_icon}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/app/win
  COMMAND ${_varkelo_mkico} ${_varkelo_res_dir}/Icon.txt ${_varkelo_icon}
  DEPENDS ${_varkelo_res_dir}/Icon.txt varkelo-mkico-build ${_varkelo_mkico}
  COMMENT "Drawing the Windows program's icon"
  VERBATIM)
add_custom_target(varkelo-windows-icon DEPENDS ${_varkelo_icon})

# A text as a string of a resource script: a quote is doubled, a backslash escaped.
function(_varkelo_rc_string var text)
  string(ASCII 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29 30 31 127 controls)
  if(text MATCHES "[${controls}]")
    message(FATAL_ERROR "a control character cannot go into the version information: ${text}")
  endif()
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\"\"" text "${text}")
  set(${var} "${text}" PARENT_SCOPE)
endfunction()

# Compiles the script SCRIPT (made by the caller) into an object linked into TARGET.
function(_varkelo_add_resource target script)
  cmake_parse_arguments(R "" "" "DEPENDS" ${ARGN})
  set(obj ${CMAKE_CURRENT_BINARY_DIR}/${target}_resources.o)
  add_custom_command(OUTPUT ${obj}
    COMMAND ${VARKELO_WINDRES} -O coff -o ${obj} ${script}
    DEPENDS ${script} ${R_DEPENDS}
    COMMENT "Compiling the resources of ${target}"
    VERBATIM)
  add_custom_target(${target}-resources DEPENDS ${obj})
  add_dependencies(${target} ${target}-resources)
  target_link_libraries(${target} PRIVATE ${obj})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${obj})
endfunction()

function(varkelo_windows_manifest target)
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}_manifest.rc)
  file(CONFIGURE OUTPUT ${script} CONTENT "1 24 \"${_varkelo_res_dir}/Updater.manifest\"\n")
  _varkelo_add_resource(${target} ${script} DEPENDS ${_varkelo_res_dir}/Updater.manifest)
endfunction()

function(varkelo_windows_resources target)
  set(RES_MANIFEST ${_varkelo_res_dir}/Updater.manifest)
  set(RES_ICON_LINE "1 ICON \"${_varkelo_icon}\"")
  set(v ${CMAKE_PROJECT_VERSION})
  if(NOT v MATCHES "^[0-9]+(\\.[0-9]+)*$")
    message(FATAL_ERROR "the project needs a numeric VERSION for the version information")
  endif()
  string(REPLACE "." ";" parts "${v}")
  list(APPEND parts 0 0 0)
  list(SUBLIST parts 0 4 parts)
  string(JOIN "," RES_VERSION_COMMAS ${parts})
  set(RES_VERSION ${v})
  _varkelo_rc_string(RES_COMPANY "${VARKELO_PUBLISHER}")
  set(RES_DESCRIPTION "Varkelo updater")
  set(RES_INTERNAL ${target})
  # As LICENSE states it; the licence itself travels in the zip.
  set(RES_COPYRIGHT "Copyright (c) 2026-2027 The Varkelo updater authors. MIT License.")
  set(RES_ORIGINAL varkelo-updater.exe)
  _varkelo_rc_string(RES_OPENSSL "${_varkelo_openssl}")
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
  configure_file(${_varkelo_res_dir}/Updater.rc.in ${script} @ONLY)
  _varkelo_add_resource(${target} ${script} DEPENDS ${RES_MANIFEST} ${_varkelo_icon} varkelo-windows-icon)
endfunction()

function(varkelo_windows_sign target)
  cmake_parse_arguments(S "" "CERT;KEY;PKCS12;PASSWORD_FILE;TIMESTAMP_URL;VERIFY_CA;INSTALLED;PUBLISHER" "" ${ARGN})
  if(NOT DEFINED S_PUBLISHER)
    set(S_PUBLISHER "${VARKELO_PUBLISHER}")
  endif()
  foreach(setting CERT KEY PKCS12 PASSWORD_FILE TIMESTAMP_URL VERIFY_CA)
    if(NOT DEFINED S_${setting})
      set(S_${setting} "${VARKELO_SIGN_${setting}}")
    endif()
  endforeach()
  if(S_CERT STREQUAL "" AND S_KEY STREQUAL "" AND S_PKCS12 STREQUAL "")
    return()
  endif()
  if(NOT VARKELO_OSSLSIGNCODE)
    message(FATAL_ERROR "signing ${target} needs osslsigncode")
  endif()
  if(S_VERIFY_CA STREQUAL "")
    set(S_VERIFY_CA "${VARKELO_TRUST_ANCHORS}")
  endif()
  # The updater's own check, built for this machine from the same sources.
  set(verifier ${CMAKE_BINARY_DIR}/verify/varkelo-verify)
  if(NOT TARGET varkelo-verify-build)
    include(ExternalProject)
    ExternalProject_Add(varkelo-verify-build
      SOURCE_DIR ${CMAKE_SOURCE_DIR}/tools/verify
      BINARY_DIR ${CMAKE_BINARY_DIR}/verify
      CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release
      INSTALL_COMMAND ""
      BUILD_ALWAYS ON
      BUILD_BYPRODUCTS ${verifier})
  endif()
  add_dependencies(${target} varkelo-verify-build)
  add_custom_command(TARGET ${target} POST_BUILD
    # strip stamps the PE header again: with the build's one time.
    COMMAND ${VARKELO_WITH_EPOCH} bash ${_varkelo_res_dir}/sign.sh $<TARGET_FILE:${target}> ${CMAKE_STRIP} "${S_VERIFY_CA}"
            "${S_CERT}" "${S_KEY}" "${S_PKCS12}" "${S_PASSWORD_FILE}" "${S_TIMESTAMP_URL}" ${verifier}
            "${S_PUBLISHER}"
    COMMENT "Signing ${target}"
    VERBATIM)
  # Every build checks the signed file again: one changed since it was signed is removed, and
  # the build after makes and signs it anew.
  add_custom_target(${target}-signature-check ALL
    COMMAND bash ${_varkelo_res_dir}/sign.sh --check $<TARGET_FILE:${target}> ${verifier} "${S_PUBLISHER}"
            "${S_VERIFY_CA}"
    DEPENDS ${target}
    COMMENT "Checking the signature of ${target}"
    VERBATIM)
  if(S_INSTALLED)
    set(ca "")
    if(NOT S_VERIFY_CA STREQUAL "")
      set(ca "-CAfile [==[${S_VERIFY_CA}]==]")
    endif()
    install(CODE "
      set(installed \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${S_INSTALLED}\")
      execute_process(COMMAND [==[${VARKELO_OSSLSIGNCODE}]==] verify ${ca} -in \"\${installed}\"
                      RESULT_VARIABLE failed OUTPUT_QUIET ERROR_QUIET)
      if(failed)
        file(REMOVE \"\${installed}\")
        message(FATAL_ERROR \"\${installed}: its signature does not verify; the signed program is stripped already, so install it without --strip\")
      endif()")
  endif()
endfunction()
