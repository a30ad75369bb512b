# Run at build time: turns IN into a C++ source defining NAME as a std::string_view.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" n)
math(EXPR size "${n} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," body "${hex}")
file(WRITE ${OUT} "#include <string_view>\nnamespace ${NS} {\nstatic const char data[] = {${body} 0};\nextern const std::string_view ${NAME};\nconst std::string_view ${NAME}(data, ${size});\n}\n")
