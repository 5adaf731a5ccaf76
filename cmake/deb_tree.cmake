# Run by cpack (CPACK_PRE_BUILD_SCRIPTS) on the tree it installed into, before it makes the
# Debian package of it: what Debian asks of every package and `make install` leaves out.
# - the program without the compiler's .comment and .note sections (as dh_strip leaves it:
#   CPACK_STRIP_FILES took its symbols already);
# - the manual page compressed (gzip -9n: no name or time stamp inside);
# - /usr/share/doc/klavetta/copyright and changelog.gz;
# - no file or folder newer than SOURCE_DATE_EPOCH (cpack_project.cmake set it).
set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
if(NOT EXISTS "${root}/bin/klavetta")
    message(FATAL_ERROR "deb_tree.cmake: no bin/klavetta under ${root}")
endif()

function(gzip_in_place file)
    execute_process(COMMAND gzip -9nf "${file}" RESULT_VARIABLE failed)
    if(failed)
        message(FATAL_ERROR "deb_tree.cmake: gzip ${file} failed")
    endif()
endfunction()

execute_process(COMMAND "${CPACK_KLAVETTA_STRIP}" --remove-section=.comment --remove-section=.note
                        "${root}/bin/klavetta" RESULT_VARIABLE failed)
if(failed)
    message(FATAL_ERROR "deb_tree.cmake: ${CPACK_KLAVETTA_STRIP} bin/klavetta failed")
endif()

gzip_in_place("${root}/share/man/man1/klavetta.1")

set(doc "${root}/share/doc/klavetta")
file(MAKE_DIRECTORY "${doc}")
file(COPY_FILE "${CPACK_KLAVETTA_COPYRIGHT}" "${doc}/copyright")
file(COPY_FILE "${CPACK_KLAVETTA_CHANGELOG}" "${doc}/changelog")
gzip_in_place("${doc}/changelog")
file(CHMOD "${doc}" DIRECTORY_PERMISSIONS
     OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
file(CHMOD "${doc}/copyright" "${doc}/changelog.gz" "${root}/share/man/man1/klavetta.1.gz"
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# Clamped, as dh_builddeb does: what is newer than the package's time gets that time.
if(NOT "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
    message(FATAL_ERROR "deb_tree.cmake: SOURCE_DATE_EPOCH is '$ENV{SOURCE_DATE_EPOCH}', not a number")
endif()
execute_process(COMMAND find "${CPACK_TEMPORARY_INSTALL_DIRECTORY}" -newermt "@$ENV{SOURCE_DATE_EPOCH}"
                        -exec touch --no-dereference --date=@$ENV{SOURCE_DATE_EPOCH} {} +
                RESULT_VARIABLE failed)
if(failed)
    message(FATAL_ERROR "deb_tree.cmake: the times under ${CPACK_TEMPORARY_INSTALL_DIRECTORY} "
                        "cannot be clamped to SOURCE_DATE_EPOCH")
endif()
