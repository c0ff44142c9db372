# cmake -DINPUT=<file> -DOUTPUT=<header> -P EmbedFile.cmake
# Writes a C header holding the file's bytes followed by one zero byte, and its size.
get_filename_component(name ${INPUT} NAME)
string(MAKE_C_IDENTIFIER ${name} identifier)
file(READ ${INPUT} hex HEX)
file(SIZE ${INPUT} size)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Twenty bytes a line keeps the header readable and the compiler's lines short.
string(REGEX REPLACE "((0x..,){20})" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT}.tmp
  "/* Generated from ${name}; do not edit. */\n"
  "static const unsigned char ${identifier}[] = {\n${bytes}0x00};\n"
  "static const unsigned int ${identifier}_len = ${size};\n")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
