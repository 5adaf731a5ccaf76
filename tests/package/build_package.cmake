# The package_build test: `make package`'s step (the build tree's "package" target, which
# runs cpack), then the package's name, size and control fields.
#   -DBUILD_DIR=<build tree> -DDEB=<the .deb it must make>
file(REMOVE "${DEB}")
execute_process(COMMAND ${CMAKE_COMMAND} --build "${BUILD_DIR}" --target package
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${out}\npackage build FAILED: the build tree's package target (cpack) "
                        "exit code ${rc}")
endif()
# cpack's own lines, not the build's.
string(REGEX MATCHALL "CPack[^\n]*" said "${out}")
list(JOIN said "\n" said)
message("${said}")
if(NOT EXISTS "${DEB}")
    file(GLOB made "${BUILD_DIR}/*.deb")
    message(FATAL_ERROR "package build FAILED: no ${DEB} (made: ${made})")
endif()
file(SIZE "${DEB}" size)
execute_process(COMMAND dpkg-deb --info "${DEB}" OUTPUT_VARIABLE info)
message("${info}")
message(STATUS "package built: ${DEB}, ${size} bytes")
