# SPDX-License-Identifier: MIT
# Tidies scdoc's roff for the linters: scdoc puts a paragraph macro (.P)
# before and after every section heading and at the end of every indented
# block, which mandoc -W warning reports ("skipping paragraph macro").  cmake -DIN=RAW -DOUT=PAGE -P tidy.cmake
file(READ ${IN} roff)
string(REGEX REPLACE "\n\\.P\n(\\.S[HS] [^\n]*)\n\\.P\n" "\n\\1\n" roff "${roff}")
string(REGEX REPLACE "\n\\.P\n(\\.S[HS] )" "\n\\1" roff "${roff}")
string(REGEX REPLACE "\n(\\.S[HS] [^\n]*)\n\\.P\n" "\n\\1\n" roff "${roff}")
string(REGEX REPLACE "\n\\.P\n\\.RE\n" "\n.RE\n" roff "${roff}")
string(REGEX REPLACE "\n\\.P\n\\.P\n" "\n.P\n" roff "${roff}")
file(WRITE ${OUT} "${roff}")
