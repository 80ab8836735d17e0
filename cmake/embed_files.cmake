# Turns every file of a folder that matches a glob into one C++ source file holding
# their names and bytes, in file-name order.
# Called as:
#   cmake -DOUT=<file.cpp> -DDIR=<folder> -DGLOB=<pattern> -DHEADER=<include path>
#         -DNAMESPACE=<c++ namespace> -DFUNCTION=<function name> -P embed_files.cmake
# The header must declare `struct EmbeddedFile { std::string_view name; std::string_view contents; };`
# and `const std::vector<EmbeddedFile>& <FUNCTION>();` in <NAMESPACE>.
file(GLOB _files RELATIVE ${DIR} ${DIR}/${GLOB})
list(SORT _files)
set(_body "// Generated at build time from ${DIR}. Do not edit.\n")
string(APPEND _body "#include \"${HEADER}\"\n\nnamespace ${NAMESPACE} {\nnamespace {\n")
set(_index 0)
set(_table "")
foreach(_f IN LISTS _files)
  file(READ ${DIR}/${_f} _hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," _bytes "${_hex}")
  string(APPEND _body "constexpr char kFile${_index}[] = {${_bytes} '\\0'};\n")
  string(APPEND _table "    {\"${_f}\", std::string_view(kFile${_index}, sizeof(kFile${_index}) - 1)},\n")
  math(EXPR _index "${_index} + 1")
endforeach()
string(APPEND _body "}  // namespace\n\nconst std::vector<EmbeddedFile>& ${FUNCTION}() {\n")
string(APPEND _body "  static const std::vector<EmbeddedFile> list = {\n${_table}  };\n  return list;\n}\n\n}  // namespace ${NAMESPACE}\n")
file(WRITE ${OUT}.tmp "${_body}")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${OUT}.tmp ${OUT})
