# Builds the page's files into the daemon: writes a C++ source with every
# file of the web/ folder as a byte array and the table that web.h declares.
# Run as a script at build time:
#   cmake -DWEB_DIR=<folder> -DOUT=<file.cpp> -P embed_web.cmake
# index.html is served as "/", every other file under its own name.
file(GLOB files RELATIVE ${WEB_DIR} ${WEB_DIR}/*)
list(SORT files)
set(arrays "")
set(table "")
set(i 0)
foreach(name ${files})
  if(IS_DIRECTORY ${WEB_DIR}/${name})
    continue()
  endif()
  get_filename_component(ext ${name} LAST_EXT)
  if(ext STREQUAL ".html")
    set(type "text/html; charset=utf-8")
  elseif(ext STREQUAL ".js")
    set(type "text/javascript; charset=utf-8")
  elseif(ext STREQUAL ".css")
    set(type "text/css; charset=utf-8")
  elseif(ext STREQUAL ".svg")
    set(type "image/svg+xml")
  else()
    message(FATAL_ERROR "web/${name}: no content type known for '${ext}'")
  endif()
  if(name STREQUAL "index.html")
    set(path "/")
  else()
    set(path "/${name}")
  endif()
  file(READ ${WEB_DIR}/${name} hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # A line break every 16 bytes keeps the generated file readable.
  string(REGEX REPLACE "((0x..,){16})" "\\1\n    " bytes "${bytes}")
  string(APPEND arrays "// web/${name}\nconst unsigned char file${i}[] = {\n    ${bytes}0};\n")
  string(APPEND table "    {\"${path}\", \"${type}\", file${i}, ${size}},\n")
  math(EXPR i "${i} + 1")
endforeach()
if(i EQUAL 0)
  message(FATAL_ERROR "no files in ${WEB_DIR}")
endif()
set(text "// Generated from the web/ folder by cmake/embed_web.cmake; do not edit.
#include \"web.h\"

namespace {
${arrays}}  // namespace

const web_file web_files[] = {
${table}};
const size_t web_file_count = sizeof web_files / sizeof web_files[0];
")
# Written only when it changes, so that a build without changes stays quiet.
if(EXISTS ${OUT})
  file(READ ${OUT} old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE ${OUT} "${text}")
