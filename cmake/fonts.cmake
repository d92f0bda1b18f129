# korvane_check_fonts()
# The embedded fonts are not in the repository: scripts/setup.sh fetches them into
# third_party/fonts/ (see scripts/fonts.txt). Configuration stops with one clear message when a
# file is missing or its SHA-256 differs from the pinned sum, and runs again whenever a font
# file or the list changes.
function(korvane_check_fonts)
  set(list_file ${PROJECT_SOURCE_DIR}/scripts/fonts.txt)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list_file})
  file(STRINGS ${list_file} lines REGEX "^[^#]")
  foreach(line ${lines})
    string(REGEX REPLACE "[ \t]+" ";" fields "${line}")
    list(LENGTH fields count)
    if(NOT count EQUAL 4)
      message(FATAL_ERROR "scripts/fonts.txt: bad line '${line}'")
    endif()
    list(GET fields 0 name)
    list(GET fields 2 inner)
    list(GET fields 3 want)
    get_filename_component(leaf ${inner} NAME)
    set(path ${PROJECT_SOURCE_DIR}/third_party/fonts/${name}/${leaf})
    set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path})
    if(NOT EXISTS ${path})
      message(FATAL_ERROR "font file missing: third_party/fonts/${name}/${leaf}\n"
                          "Run scripts/setup.sh (or make run / make test) to fetch the fonts.")
    endif()
    file(SHA256 ${path} got)
    if(NOT got STREQUAL want)
      message(FATAL_ERROR "font file third_party/fonts/${name}/${leaf} has SHA-256 ${got}, expected ${want}\n"
                          "Delete it and run scripts/setup.sh to fetch the pinned file again.")
    endif()
  endforeach()
endfunction()
