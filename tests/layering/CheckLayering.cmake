# Keeps the application's folders layered: run as
#   cmake -DRADIOMUX_SOURCE_DIR=<tree> -P CheckLayering.cmake
# and fails, naming each offending line, when
# - a file of app/core includes a folder above it (bridges, station, listeners,
#   persistence, main): core is what every other folder stands on;
# - a file of app/listeners includes bridges, station or main: the listeners own
#   the interfaces they call, and whoever they call implements them;
# - a file of app/ includes a private header of vivizu/: the application sees
#   the engine only through vivizu/vivizu_api.h and the classes in vivizu/classes/.
if(NOT RADIOMUX_SOURCE_DIR OR NOT IS_DIRECTORY "${RADIOMUX_SOURCE_DIR}/app")
  message(FATAL_ERROR "RADIOMUX_SOURCE_DIR must name the source tree")
endif()

set(violations)

# Every #include line of the files of <dir> whose quoted path matches <regex>.
function(find_includes dir regex why)
  file(GLOB_RECURSE files LIST_DIRECTORIES false
       "${RADIOMUX_SOURCE_DIR}/${dir}/*.h" "${RADIOMUX_SOURCE_DIR}/${dir}/*.cpp")
  # A folder that moved would otherwise pass unchecked.
  if(NOT files)
    message(FATAL_ERROR "no sources in ${dir}: the layering check needs updating")
  endif()
  set(found ${violations})
  foreach(f ${files})
    file(STRINGS "${f}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
    foreach(line ${lines})
      if(line MATCHES "include[ \t]*[\"<]([^\">]*)[\">]")
        set(included "${CMAKE_MATCH_1}")
        if(included MATCHES "${regex}")
          file(RELATIVE_PATH rel "${RADIOMUX_SOURCE_DIR}" "${f}")
          list(APPEND found "${rel}: ${included} (${why})")
        endif()
      endif()
    endforeach()
  endforeach()
  set(violations ${found} PARENT_SCOPE)
endfunction()

find_includes(app/core "^app/(bridges|station|listeners|persistence|main)/"
              "app/core depends on nothing above it")
find_includes(app/listeners "^app/(bridges|station|main)/"
              "listeners own what they call")
# Public: the call interface and the service base classes; anything else in
# vivizu/ is the engine's own.
find_includes(app "^vivizu/" "private header of vivizu")
list(FILTER violations EXCLUDE REGEX ": vivizu/(vivizu_api\\.h|classes/[^/]+) ")

if(violations)
  list(LENGTH violations count)
  list(JOIN violations "\n  " text)
  message(FATAL_ERROR "${count} include(s) break the layering:\n  ${text}")
endif()
message(STATUS "layering kept")
