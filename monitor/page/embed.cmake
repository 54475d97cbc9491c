# Turns a file into a C++ header holding its bytes: cmake -DINPUT=F -DOUTPUT=H -DNAME=N -P embed.cmake
# gives "inline constexpr unsigned char N[] = {...};" (without a terminating NUL).
file(READ "${INPUT}" hex HEX)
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
