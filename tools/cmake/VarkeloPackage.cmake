# What a package holds beside the program: the README, the project's licence, the manual page
# and the licences of what is linked into the program. Linux adds what a Debian package needs:
# a machine-readable copyright file, the changelog and the manual page, gzipped as Debian does.
set(VARKELO_DEB_MAINTAINER "Varkelo updater authors <updater@varkelo.com>" CACHE STRING
    "the .deb's Maintainer: a name and an address")
if(NOT VARKELO_DEB_MAINTAINER MATCHES "^[^<>\n]+ <[^<>@ \n]+@[^<>@ \n]+>$")
  message(FATAL_ERROR "VARKELO_DEB_MAINTAINER must be 'Name <address>', not '${VARKELO_DEB_MAINTAINER}'")
endif()

set(_doc_out ${CMAKE_BINARY_DIR}/package-docs)
file(MAKE_DIRECTORY ${_doc_out})
set(_man ${CMAKE_SOURCE_DIR}/docs/varkelo-updater.1)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_man}
             ${CMAKE_SOURCE_DIR}/tools/deb/changelog.in ${CMAKE_SOURCE_DIR}/tools/deb/copyright.in
             ${CMAKE_SOURCE_DIR}/tools/deb/copyright-openssl)

file(STRINGS ${_man} _th REGEX "^\\.TH " LIMIT_COUNT 1)
if(NOT _th MATCHES "\"Varkelo updater ${PROJECT_VERSION}\"")
  message(FATAL_ERROR "docs/varkelo-updater.1's .TH line does not name version ${PROJECT_VERSION}")
endif()

# gzip -9n: no name and no time in the header, so the same text gives the same bytes.
find_program(VARKELO_GZIP gzip REQUIRED)
function(_varkelo_gzip in out)
  execute_process(COMMAND ${VARKELO_GZIP} -9n -c ${in} OUTPUT_FILE ${out} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot gzip ${in}")
  endif()
endfunction()

install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})

# name in the package -> file; only what is linked statically needs its notice beside it.
set(_notices)
if(WIN32)
  set(_openssl_licence ${VARKELO_MINGW_OPENSSL_PREFIX}/LICENSE.txt)
  if(NOT EXISTS ${_openssl_licence})
    set(_openssl_licence /usr/share/doc/libssl3/copyright)
  endif()
  list(APPEND _notices OpenSSL ${_openssl_licence}
       mingw-w64-runtime /usr/share/doc/mingw-w64-x86-64-dev/copyright
       gcc-runtime /usr/share/doc/gcc-mingw-w64-base/copyright)
else()
  list(APPEND _notices FLTK /usr/share/doc/libfltk1.3-dev/copyright
       gcc-runtime /usr/share/doc/libstdc++6/copyright)
  if(VARKELO_OPENSSL_STATIC)
    list(APPEND _notices OpenSSL /usr/share/doc/libssl-dev/copyright)
  endif()
endif()
while(_notices)
  list(POP_FRONT _notices _name _file)
  if(EXISTS ${_file})
    install(FILES ${_file} DESTINATION ${CMAKE_INSTALL_DOCDIR}/third-party RENAME ${_name}.txt)
  else()
    message(WARNING "${_file} is missing: the package lacks the licence of ${_name}")
  endif()
endwhile()

if(WIN32)
  # The manual page as text, for a system without man.
  find_program(VARKELO_GROFF groff)
  if(VARKELO_GROFF)
    execute_process(COMMAND ${VARKELO_GROFF} -t -man -Tutf8 -P-cbou ${_man}
                    OUTPUT_FILE ${_doc_out}/varkelo-updater.txt RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "groff cannot format ${_man}")
    endif()
    install(FILES ${_doc_out}/varkelo-updater.txt DESTINATION ${CMAKE_INSTALL_DOCDIR})
  else()
    message(WARNING "no groff (Debian's groff-base): the zip lacks the manual page")
  endif()
else()
  _varkelo_gzip(${_man} ${_doc_out}/varkelo-updater.1.gz)
  install(FILES ${_doc_out}/varkelo-updater.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

  configure_file(${CMAKE_SOURCE_DIR}/tools/deb/changelog.in ${_doc_out}/changelog @ONLY)
  file(STRINGS ${_doc_out}/changelog _first LIMIT_COUNT 1)
  if(NOT _first MATCHES "^varkelo-updater \\(${PROJECT_VERSION}\\) ")
    message(FATAL_ERROR "tools/deb/changelog.in has no entry for ${PROJECT_VERSION} at its top")
  endif()
  _varkelo_gzip(${_doc_out}/changelog ${_doc_out}/changelog.gz)

  set(OPENSSL_COMMENT "")
  if(VARKELO_OPENSSL_STATIC)
    set(OPENSSL_COMMENT ",\n and OpenSSL's libcrypto and libssl (embedded/openssl/*, from Debian's libssl-dev)")
  endif()
  configure_file(${CMAKE_SOURCE_DIR}/tools/deb/copyright.in ${_doc_out}/copyright @ONLY)
  if(VARKELO_OPENSSL_STATIC)
    file(READ ${CMAKE_SOURCE_DIR}/tools/deb/copyright-openssl _openssl_paragraph)
    file(APPEND ${_doc_out}/copyright "${_openssl_paragraph}")
  endif()
  install(FILES ${_doc_out}/copyright ${_doc_out}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

set(CPACK_PACKAGE_NAME varkelo-updater)
if(PROJECT_VERSION)
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
else()
  set(CPACK_PACKAGE_VERSION 0.0.0)
endif()
set(CPACK_PACKAGE_VENDOR "${VARKELO_PUBLISHER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Downloads the newest Varkelo installer, checks its signature and opens it")
set(CPACK_PACKAGE_DESCRIPTION [=[The Varkelo desktop product starts this program when a newer version is out.
It shows one small window with a progress bar, downloads the installer from
the one address fixed into it at build time (HTTP, or HTTPS checked against
the system's trusted roots, through the user's proxy), checks the file's
Authenticode signature against the publisher fixed into it, and hands a file
that passes to the desktop's opener (xdg-open).
.
A file that fails the check is never opened and never left under the
installer's name.]=])
set(CPACK_STRIP_FILES ON)
if(WIN32 AND (VARKELO_SIGN_CERT OR VARKELO_SIGN_PKCS12))
  # A signed program is stripped before it is signed; another strip would drop the signature.
  set(CPACK_STRIP_FILES OFF)
endif()
set(CPACK_PACKAGE_CHECKSUM SHA256)
# cpack stamps the members of the zip and the .deb with SOURCE_DATE_EPOCH, which this file (read
# by cpack when it runs) sets unless the caller did.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/CPackEpoch.cmake)
file(CONFIGURE OUTPUT ${CPACK_PROJECT_CONFIG_FILE} CONTENT
     "if(\"\$ENV{SOURCE_DATE_EPOCH}\" STREQUAL \"\")\n  set(ENV{SOURCE_DATE_EPOCH} @VARKELO_SOURCE_DATE_EPOCH@)\nendif()\n" @ONLY)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME windows-x64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VARKELO_DEB_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_SECTION misc)
  # The dependencies from the program's own shared libraries (libssl3, the X libraries...),
  # and the roots both checks trust: without them every download is refused.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS ca-certificates)
  # xdg-open hands the installer over, and every desktop has it. Recommended, it would bring
  # its own recommendations with it (146 packages, 337 MiB, into a bare system) for a program
  # that only runs on a desktop; xdg-utils alone is 329 KiB.
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS xdg-utils)
endif()
include(CPack)
