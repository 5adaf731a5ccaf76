# Read by cpack before it makes the package (CPACK_PROJECT_CONFIG_FILE): the package's time.
# SOURCE_DATE_EPOCH, when the caller sets none, is the date of the commit the tree is at, so
# that two builds of one commit make the same bytes; outside a git checkout it is the release
# day's noon (data/CMakeLists.txt). cpack stamps every member of the package with it (its
# archives read SOURCE_DATE_EPOCH from the environment) and writes no time into their
# compressed headers; deb_tree.cmake clamps the files' own times to it.
if("$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
    set(epoch "")
    find_program(git_program git)
    if(git_program)
        execute_process(COMMAND "${git_program}" -C "${CPACK_KLAVETTA_SOURCE_DIR}"
                                log -1 --format=%ct
                        OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                        RESULT_VARIABLE failed ERROR_QUIET)
        if(failed OR NOT epoch MATCHES "^[0-9]+$")
            set(epoch "")
        endif()
    endif()
    if(epoch STREQUAL "")
        set(epoch "${CPACK_KLAVETTA_RELEASE_EPOCH}")
        message(STATUS "SOURCE_DATE_EPOCH=${epoch}: the release day (no git commit to date)")
    else()
        message(STATUS "SOURCE_DATE_EPOCH=${epoch}: the last commit's date")
    endif()
    set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
else()
    message(STATUS "SOURCE_DATE_EPOCH=$ENV{SOURCE_DATE_EPOCH}: the caller's")
endif()
