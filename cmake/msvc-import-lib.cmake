# tga_msvc_import_lib(NAME DEF OUT): NAME.lib, the import library of NAME.dll in Microsoft's
# format (lib.exe's) for MSVC hosts, made by llvm-dlltool from the .def file DEF into the current
# binary folder, with every build (target NAME_msvc_lib). OUT gets its path, or nothing when
# llvm-dlltool is missing.
function(tga_msvc_import_lib name def out)
  find_program(TGA_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 llvm-dlltool-15 llvm-dlltool-16)
  if(NOT TGA_LLVM_DLLTOOL)
    message(STATUS "llvm-dlltool not found: no ${name}.lib for MSVC hosts (Debian package llvm)")
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  set(lib ${CMAKE_CURRENT_BINARY_DIR}/${name}.lib)
  add_custom_command(OUTPUT ${lib}
    COMMAND ${TGA_LLVM_DLLTOOL} -m i386 -d ${def} -D ${name}.dll -l ${lib}
    DEPENDS ${def}
    COMMENT "Making ${name}.lib for MSVC hosts"
    VERBATIM)
  add_custom_target(${name}_msvc_lib ALL DEPENDS ${lib})
  set(${out} ${lib} PARENT_SCOPE)
endfunction()
