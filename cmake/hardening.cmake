# The hardening Debian builds its packages with (dpkg-buildflags with
# DEB_BUILD_MAINT_OPTIONS=hardening=+all), for every target of the tree: the package is
# made from this build tree, so what it ships is what the tests ran.
#   -D_FORTIFY_SOURCE=2             checked string and memory functions; it needs the
#                                   optimiser, so the unoptimised (Debug) build goes without
#   -fstack-protector-strong        a canary in every function with a local array or address
#   -fstack-clash-protection        large stack allocations probed page by page
#   -fcf-protection                 indirect branch tracking and shadow stack marks (x86)
#   -Wformat -Werror=format-security
#   PIE, -Wl,-z,relro -Wl,-z,now    the relocations read-only and bound at start
# The sanitizer builds go without: their runtimes replace the fortified functions and the
# stack layout (and they never become a package).
option(KLAVETTA_HARDENING "Build with Debian's hardening flags" ON)

include(CheckCXXCompilerFlag)
include(CheckPIESupported)

set(CMAKE_POSITION_INDEPENDENT_CODE ON)
check_pie_supported(LANGUAGES C CXX)

if(NOT KLAVETTA_HARDENING)
    return()
endif()
if(KLAVETTA_SANITIZE)
    message(STATUS "Hardening flags: off in the ${KLAVETTA_SANITIZE} sanitizer build")
    return()
endif()

# Where the compiler predefines a level of its own, ours replaces it rather than
# redefining it.
add_compile_options(
    "$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
foreach(flag -fstack-clash-protection -fcf-protection)
    string(MAKE_C_IDENTIFIER "HAVE${flag}" have)
    check_cxx_compiler_flag(${flag} ${have})
    if(${have})
        add_compile_options(${flag})
    endif()
endforeach()
add_link_options(LINKER:-z,relro LINKER:-z,now)
