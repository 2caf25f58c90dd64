# Release builds of one commit are byte-identical whatever folders they ran in
# (the clone, the build folder, LAUNCHER_DEPS_CACHE), whatever the compiler
# cache did, and whenever and by whom they ran. scripts/check-reproducible
# checks it for the Windows product.
#
# Paths: every path the compiler may write into an object (__FILE__ and
# std::source_location in our code and in Boost's headers) is written
# relative to its root: "src/log/log.cpp", "generated/build_settings.h",
# "deps/mingw-include/boost/...". The compiler sees a root in one of two
# forms: as it is, or, when ccache runs with a base folder (CCACHE_BASEDIR)
# that holds it, relative to the build folder ("../../src/log/log.cpp").
# Both forms are mapped. Of maps that match, the compiler takes the one given
# last, so the longer prefixes (the more specific roots) come last.
# Debug builds keep their paths, for the debugger and the sanitizers' reports.
function(launcher_reproducible_paths target)
  set(roots "${CMAKE_SOURCE_DIR}=" "${CMAKE_BINARY_DIR}=" "${LAUNCHER_DEPS_CACHE}=deps/")
  set(maps)
  foreach(root IN LISTS roots)
    string(REGEX REPLACE "=.*" "" folder "${root}")
    string(REGEX REPLACE "^[^=]*=" "" canonical "${root}")
    file(REAL_PATH "${folder}" folder)
    list(APPEND maps "${folder}/=${canonical}")
    file(RELATIVE_PATH relative "${CMAKE_BINARY_DIR}" "${folder}")
    string(REGEX REPLACE "/+$" "" relative "${relative}")
    if(relative AND NOT IS_ABSOLUTE "${relative}")
      list(APPEND maps "${relative}/=${canonical}")
    endif()
  endforeach()
  # Shortest prefix first: the most specific map is the one given last.
  set(keyed)
  foreach(map IN LISTS maps)
    string(REGEX REPLACE "=.*" "" prefix "${map}")
    string(LENGTH "${prefix}" length)
    math(EXPR length "10000 + ${length}")
    list(APPEND keyed "${length}|${map}")
  endforeach()
  list(SORT keyed)
  foreach(entry IN LISTS keyed)
    string(REGEX REPLACE "^[0-9]+\\|" "" map "${entry}")
    target_compile_options(${target} INTERFACE $<$<CONFIG:Release>:-ffile-prefix-map=${map}>)
  endforeach()
endfunction()

# Time: nothing may read the clock while compiling (the scripts set
# SOURCE_DATE_EPOCH from the commit all the same).
target_compile_options(launcher_options INTERFACE -Wdate-time)
launcher_reproducible_paths(launcher_options)

# Archives: zero time stamps, owners and modes (binutils' default on Debian,
# made explicit).
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcD <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qD <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_FINISH "<CMAKE_RANLIB> -D <TARGET>")
endforeach()

# Windows: no link time in the PE header. Without it the header's stamp is 0.
if(WIN32)
  target_link_options(launcher_options INTERFACE -Wl,--no-insert-timestamp)
endif()
