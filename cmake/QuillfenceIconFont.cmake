# The icon font the screens draw from (Debian's fonts-material-design-icons-iconfont, installed by
# scripts/setup): the font file is built into the application as a Qt resource, and the font's
# name-to-code-point table is generated from the package's stylesheet variables. A machine without
# the package fails here, at configure time, with the command that installs it.
set(QF_ICON_FONT_PACKAGE fonts-material-design-icons-iconfont)
find_file(QF_ICON_FONT_FILE MaterialIcons-Regular.ttf
  PATHS /usr/share/fonts/truetype/material-design-icons-iconfont NO_DEFAULT_PATH)
find_file(QF_ICON_FONT_CODE_POINTS _variables.scss
  PATHS /usr/share/fonts-material-design-icons-iconfont/scss NO_DEFAULT_PATH)
if(NOT QF_ICON_FONT_FILE OR NOT QF_ICON_FONT_CODE_POINTS)
  message(FATAL_ERROR "The icon font package ${QF_ICON_FONT_PACKAGE} is missing: run scripts/setup "
                      "(or apt-get install ${QF_ICON_FONT_PACKAGE}), then configure again.")
endif()

# Lines of the stylesheet read `	"delete_forever": e92b,`.
function(qf_generate_icon_code_points scss output)
  file(STRINGS ${scss} lines REGEX "^[ \t]*\"[a-z0-9_]+\": [0-9a-f]+,?$")
  set(entries "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*\"([a-z0-9_]+)\": ([0-9a-f]+),?$" "\\1;\\2" pair "${line}")
    list(GET pair 0 name)
    list(GET pair 1 code)
    # A space sorts before every character of a name, so the entries sort by name alone.
    list(APPEND entries "${name} ${code}")
  endforeach()
  list(LENGTH entries count)
  if(count LESS 1000)
    message(FATAL_ERROR "${scss} holds only ${count} icon code points: the icon font package looks damaged")
  endif()
  list(SORT entries COMPARE STRING)
  set(text "// Generated from ${scss}; do not edit.\n")
  foreach(entry IN LISTS entries)
    string(REPLACE " " ";" pair "${entry}")
    list(GET pair 0 name)
    list(GET pair 1 code)
    string(APPEND text "{\"${name}\", 0x${code}},\n")
  endforeach()
  file(CONFIGURE OUTPUT ${output} CONTENT "${text}" @ONLY)
endfunction()

function(qf_add_icon_font target)
  set(generated ${PROJECT_BINARY_DIR}/src/presentation/common/icon_code_points.inc)
  qf_generate_icon_code_points(${QF_ICON_FONT_CODE_POINTS} ${generated})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QF_ICON_FONT_CODE_POINTS})
  set_source_files_properties(${QF_ICON_FONT_FILE} PROPERTIES QT_RESOURCE_ALIAS MaterialIcons-Regular.ttf)
  qt_add_resources(${target} quillfence_icon_font PREFIX /quillfence/icons FILES ${QF_ICON_FONT_FILE})
endfunction()
