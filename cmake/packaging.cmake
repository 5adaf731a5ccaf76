# `make package`: klavetta_<version>_<arch>.deb, made by CPack's Debian generator from the
# project's install rules (the program, the desktop entry, the icon, the metainfo and the
# manual page, data/CMakeLists.txt) plus what Debian asks of every package: the copyright
# file, a changelog, the manual page compressed, the program stripped (deb_tree.cmake).
# The dependencies are worked out from the program by dpkg-shlibdeps. The program is built
# hardened (hardening.cmake) and the package is reproducible: the same commit makes the
# same bytes (reproducible.cmake, cpack_project.cmake, deb_tree.cmake).
set(KLAVETTA_MAINTAINER "Klavetta developers <developers@klavetta.invalid>"
    CACHE STRING "The Debian package's Maintainer field: Name <address>")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME klavetta)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${KLAVETTA_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KLAVETTA_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "small test synthesizer for checking audio outputs")
# The extended description: lines of at most 79 characters, paragraphs apart.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION [=[
Klavetta is a test synthesizer for people who test audio paths. One window
holds thirteen piano keys (a chromatic octave from the C above 440 Hz): hold
one with the mouse and a sine tone sounds on the audio output.

Nine effects can be switched on the output while it plays (chorus,
compressor, distortion, echo, flanger, gargle, two reverbs and a parametric
equalizer), the output buffer is lengthened or shortened a millisecond at a
time, and the event log reports the device, its latency and any underruns.

It plays through PulseAudio or PipeWire with its own clients, and through
SDL 2 on ALSA, JACK, into a file or nowhere. klavetta --list-devices names
the outputs, and klavetta --device plays on one of them.]=])
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# No homepage is published yet: the field stays out rather than naming an invented one.
unset(CPACK_DEBIAN_PACKAGE_HOMEPAGE)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# SDL2, libpulse, libpipewire and libdbus (for rtkit) are opened at run time, out of
# dpkg-shlibdeps' sight: the package names them itself, as the packages that hold those
# libraries on the release it is built on (Debian 13 renamed libpipewire's for its 64-bit time_t, for one), each at least
# at the version the program is written for.
function(klavetta_runtime_dependency soname minimum)
    set(package "")
    foreach(dir /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE} /lib/${CMAKE_LIBRARY_ARCHITECTURE})
        if(package STREQUAL "" AND EXISTS "${dir}/${soname}")
            execute_process(COMMAND dpkg-query -S "${dir}/${soname}" OUTPUT_VARIABLE owner
                            ERROR_QUIET RESULT_VARIABLE rc)
            if(rc EQUAL 0 AND owner MATCHES "^([a-z0-9][a-z0-9.+-]*)(:[a-z0-9-]+)?: ")
                set(package "${CMAKE_MATCH_1}")
            endif()
        endif()
    endforeach()
    if(package STREQUAL "")
        # Not a Debian system, or the library is missing: the program builds, but a package
        # made here would not pull the library in.
        message(WARNING "no installed Debian package holds ${soname}, which the program opens "
                        "at run time: `make package` would leave it out of the dependencies "
                        "(make deps installs it)")
        return()
    endif()
    list(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS "${package} (>= ${minimum})")
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CPACK_DEBIAN_PACKAGE_DEPENDS}" PARENT_SCOPE)
endfunction()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "")
klavetta_runtime_dependency(libSDL2-2.0.so.0 2.26)
klavetta_runtime_dependency(libpulse.so.0 16.1)
klavetta_runtime_dependency(libpipewire-0.3.so.0 0.3.65)
klavetta_runtime_dependency(libdbus-1.so.3 1.14)
list(JOIN CPACK_DEBIAN_PACKAGE_DEPENDS ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# cpack's own folder in the build tree, and the packages beside CMakeCache.txt.
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}")
set(CPACK_OUTPUT_CONFIG_FILE "${PROJECT_BINARY_DIR}/CPackConfig.cmake")
set(CPACK_SOURCE_GENERATOR "")

# The changelog's one entry: this version, on the release day (data/CMakeLists.txt); the
# same noon, in seconds, dates the package when neither the caller nor git does.
execute_process(COMMAND date -u -R -d "${KLAVETTA_RELEASE_DATE} 12:00 UTC"
                OUTPUT_VARIABLE KLAVETTA_CHANGELOG_DATE OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE date_failed)
execute_process(COMMAND date -u +%s -d "${KLAVETTA_RELEASE_DATE} 12:00 UTC"
                OUTPUT_VARIABLE release_epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE epoch_failed)
if(date_failed OR epoch_failed)
    message(FATAL_ERROR "date cannot read the release date ${KLAVETTA_RELEASE_DATE}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/data/deb/changelog.in
               ${PROJECT_BINARY_DIR}/deb/changelog @ONLY)
# What deb_tree.cmake adds to the tree CPack installed into (CPACK_* reach it).
set(CPACK_KLAVETTA_CHANGELOG "${PROJECT_BINARY_DIR}/deb/changelog")
set(CPACK_KLAVETTA_COPYRIGHT "${PROJECT_SOURCE_DIR}/data/deb/copyright")
set(CPACK_KLAVETTA_STRIP "${CMAKE_STRIP}")
set(CPACK_PRE_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/deb_tree.cmake")
# The package's time (SOURCE_DATE_EPOCH), settled when cpack runs, not when this is
# configured: a new commit needs no new configure.
set(CPACK_KLAVETTA_SOURCE_DIR "${PROJECT_SOURCE_DIR}")
set(CPACK_KLAVETTA_RELEASE_EPOCH "${release_epoch}")
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_CURRENT_LIST_DIR}/cpack_project.cmake")

include(CPack)
