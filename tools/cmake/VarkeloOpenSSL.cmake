# OpenSSL for the whole tree: link varkelo::crypto or varkelo::ssl, never OpenSSL::* directly,
# so that one setting decides how it is linked.
#
# Linux links the system's libcrypto and libssl dynamically by default: Debian's security updates
# then reach the program without a rebuild. VARKELO_OPENSSL_STATIC=ON links the static libraries
# of the installed libssl-dev instead (a self-contained program, which a security update does not
# reach). The Windows build is always static, from the cross-built libraries of
# tools/mingw-openssl.sh.
#
# VARKELO_OPENSSL_VERSION says which OpenSSL the program carries, e.g.
# "OpenSSL 3.0.22 (Debian 3.0.22-1~deb12u2)", for the version information and the build output.
option(VARKELO_OPENSSL_STATIC "link libcrypto and libssl statically (the Windows build always does)" OFF)

if(WIN32 OR VARKELO_OPENSSL_STATIC)
  set(_varkelo_openssl_mode static)
else()
  set(_varkelo_openssl_mode shared)
endif()
# FindOpenSSL caches the libraries it found: a changed mode (or a build folder from before this
# setting) must look them up again.
if(NOT "${VARKELO_OPENSSL_FOUND_MODE}" STREQUAL _varkelo_openssl_mode)
  foreach(var OPENSSL_CRYPTO_LIBRARY OPENSSL_SSL_LIBRARY LIB_EAY SSL_EAY)
    unset(${var} CACHE)
  endforeach()
endif()
set(VARKELO_OPENSSL_FOUND_MODE ${_varkelo_openssl_mode} CACHE INTERNAL "")
if(_varkelo_openssl_mode STREQUAL static)
  set(OPENSSL_USE_STATIC_LIBS TRUE)
else()
  set(OPENSSL_USE_STATIC_LIBS FALSE)
endif()
if(WIN32)
  # FindOpenSSL would only say "Could NOT find OpenSSL": say where it is made.
  foreach(_f include/openssl/ssl.h lib/libcrypto.a lib/libssl.a)
    if(NOT EXISTS "${VARKELO_MINGW_OPENSSL_PREFIX}/${_f}")
      message(FATAL_ERROR "The Windows build needs OpenSSL cross-built for mingw-w64, and "
                          "${VARKELO_MINGW_OPENSSL_PREFIX}/${_f} is missing. Build it with "
                          "`bash tools/mingw-openssl.sh` as root (tools/install-deps.sh runs it), "
                          "then configure again.")
    endif()
  endforeach()
endif()
find_package(OpenSSL 3.0 REQUIRED COMPONENTS Crypto SSL)
find_package(Threads REQUIRED)

add_library(varkelo_crypto INTERFACE)
add_library(varkelo::crypto ALIAS varkelo_crypto)
target_link_libraries(varkelo_crypto INTERFACE OpenSSL::Crypto Threads::Threads)
if(WIN32)
  # What the static libraries need from the system.
  target_link_libraries(varkelo_crypto INTERFACE crypt32 ws2_32 bcrypt)
endif()
add_library(varkelo_ssl INTERFACE)
add_library(varkelo::ssl ALIAS varkelo_ssl)
target_link_libraries(varkelo_ssl INTERFACE OpenSSL::SSL varkelo_crypto)

# Which Debian package the headers and libraries come from.
if(WIN32)
  set(_varkelo_openssl_stamp ${VARKELO_MINGW_OPENSSL_PREFIX}/debian-source-version)
  if(EXISTS ${_varkelo_openssl_stamp})
    file(STRINGS ${_varkelo_openssl_stamp} _varkelo_openssl_debian LIMIT_COUNT 1)
    # A rebuilt prefix configures the tree again, so the version information stays true.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_varkelo_openssl_stamp})
  endif()
  set(_varkelo_openssl_note ${VARKELO_MINGW_OPENSSL_PREFIX}/debian-source-note)
  if(_varkelo_openssl_debian AND EXISTS ${_varkelo_openssl_note})
    file(STRINGS ${_varkelo_openssl_note} _note LIMIT_COUNT 1)
    string(APPEND _varkelo_openssl_debian ", ${_note}")
  endif()
else()
  execute_process(COMMAND dpkg-query -W -f=\${Version} libssl-dev
                  OUTPUT_VARIABLE _varkelo_openssl_debian ERROR_QUIET RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    set(_varkelo_openssl_debian "")
  endif()
endif()
set(VARKELO_OPENSSL_VERSION "OpenSSL ${OPENSSL_VERSION}")
if(_varkelo_openssl_debian)
  string(APPEND VARKELO_OPENSSL_VERSION " (Debian ${_varkelo_openssl_debian})")
endif()
if(_varkelo_openssl_mode STREQUAL static)
  message(STATUS "OpenSSL: ${VARKELO_OPENSSL_VERSION}, linked statically into the program")
else()
  message(STATUS "OpenSSL: ${VARKELO_OPENSSL_VERSION} at build time, linked dynamically: "
                 "the program runs with the system's libcrypto and libssl")
endif()
