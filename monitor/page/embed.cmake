# Turns a file into a C++ header holding its bytes: cmake -DINPUT=F -DOUTPUT=H -DNAME=N -P embed.cmake
# gives "inline constexpr unsigned char N[] = {...};" (without a terminating NUL).
# With -DSTYLE=S and -DSCRIPT=J, F is a page whose <link rel="stylesheet" href="S"> and
# <script src="J"></script> take the contents of S and J in their place, as <style> and <script>.
cmake_minimum_required(VERSION 3.25)
file(READ "${INPUT}" text)
foreach(part STYLE SCRIPT)
  if(DEFINED ${part})
    get_filename_component(name "${${part}}" NAME)
    file(READ "${${part}}" contents)
    if(part STREQUAL "STYLE")
      set(tag "<link rel=\"stylesheet\" href=\"${name}\">")
      set(inlined "<style>\n${contents}</style>")
    else()
      set(tag "<script src=\"${name}\"></script>")
      set(inlined "<script>\n${contents}</script>")
    endif()
    string(FIND "${text}" "${tag}" at)
    if(at LESS 0)
      message(FATAL_ERROR "${INPUT} has no ${tag}")
    endif()
    string(REPLACE "${tag}" "${inlined}" text "${text}")
  endif()
endforeach()
file(WRITE "${OUTPUT}.whole" "${text}")
file(READ "${OUTPUT}.whole" hex HEX)
file(REMOVE "${OUTPUT}.whole")
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Sixteen bytes a line keep the header readable in a diff tool.
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n" bytes "${bytes}")
get_filename_component(source "${INPUT}" NAME)
file(WRITE "${OUTPUT}.tmp"
     "// Generated from ${source} by embed.cmake; do not edit.\n#pragma once\n\n"
     "inline constexpr unsigned char ${NAME}[${size}] = {\n${bytes}};\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
