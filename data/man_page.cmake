# Writes the manual page from its template: the project's version, and the descriptions of
# the options Qt adds itself (--help, --help-all, --version) as the program just built says
# them, since each Qt release words them its own way.
#   cmake -DPROGRAM=klavetta -DTEMPLATE=klavetta.1.in -DOUTPUT=klavetta.1
#         -DPROJECT_VERSION=x.y.z -P man_page.cmake
set(ENV{QT_QPA_PLATFORM} offscreen)
unset(ENV{DISPLAY})
unset(ENV{WAYLAND_DISPLAY})
execute_process(COMMAND "${PROGRAM}" --help OUTPUT_VARIABLE help RESULT_VARIABLE rc
                TIMEOUT 60)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} --help failed (${rc}), so its manual page cannot be written")
endif()

string(REPLACE "\n" ";" lines "${help}")
# The description of an option: the text after its names, with the lines that continue it.
function(describe names variable)
    set(text "")
    set(inside FALSE)
    foreach(line IN LISTS lines)
        if(inside)
            if(line MATCHES "^      +([^ -].*)$")
                string(APPEND text " ${CMAKE_MATCH_1}")
                continue()
            endif()
            break()
        endif()
        if(line MATCHES "^  ${names}  +(.*)$")
            set(text "${CMAKE_MATCH_1}")
            set(inside TRUE)
        endif()
    endforeach()
    if(text STREQUAL "")
        message(FATAL_ERROR "${PROGRAM} --help does not describe ${names}:\n${help}")
    endif()
    # roff: a backslash is written twice, a hyphen is \-.
    string(REPLACE "\\" "\\\\" text "${text}")
    string(REPLACE "-" "\\-" text "${text}")
    set(${variable} "${text}" PARENT_SCOPE)
endfunction()
describe("-h, --help" QT_HELP_DESCRIPTION)
describe("--help-all" QT_HELP_ALL_DESCRIPTION)
describe("-v, --version" QT_VERSION_DESCRIPTION)
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
