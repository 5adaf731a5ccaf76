# Two builds of the same commit make the same bytes, wherever the tree and the build tree
# lie and whenever they are built:
# - no path of this machine in the objects: the source tree is "." and the build tree
#   "build" in __FILE__ and in the debug information (the build tree's map comes last, so
#   that it wins where the build tree lies inside the source tree). A debugger finds the
#   sources from the source tree, or with `set substitute-path . <source tree>`.
# - no trace of where the build tree lies relative to the source tree: moc includes the
#   headers it reads by their name under the target's include folders ("frmMain.h"), not by
#   a path from the build tree back up to the source tree ("../../../../ui/frmMain.h",
#   which the debug information keeps as the include folder, unresolved).
# - no time of the build: -Wdate-time warns where __DATE__ or __TIME__ would put one in;
#   the package's times are SOURCE_DATE_EPOCH's (packaging.cmake).
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.
                    -ffile-prefix-map=${PROJECT_BINARY_DIR}=build
                    -Wdate-time)
set(CMAKE_AUTOMOC_PATH_PREFIX ON)
