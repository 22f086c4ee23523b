# Release archives with CPack, from the install rules of cmake/sdk.cmake:
#   Windows (the mingw-package preset): tga_filter-VERSION-win32.zip
#   Linux (the package preset):         tga_filter-VERSION-linux-ARCH.tar.gz, and three Debian
#                                       packages installing under /usr:
#     libhostkernel1_VERSION-1_ARCH.deb   the reference kernel, libhostkernel.so.1
#     tga-filter_VERSION-1_ARCH.deb       the plug-in, tgahost with tgahost(1), the documentation
#     tga-filter-dev_VERSION-1_ARCH.deb   headers, libhostkernel.so, CMake and pkg-config files
# The split is Debian's convention for a shared library: the run-time library in a package named
# after its SONAME (so a later libhostkernel2 can be installed beside it), what only builds need
# in -dev, and the programs apart from both. scripts/release builds them all from clean folders.
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VENDOR "the TGA filter authors")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "TGA image-format filter plug-in with its host SDK and reference host")
set(CPACK_PACKAGE_CONTACT "TGA filter authors <tga-filter@example.org>")
set(CPACK_RESOURCE_FILE_README ${CMAKE_SOURCE_DIR}/README.md)
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win32)
else()
  set(CPACK_GENERATOR TGZ DEB)
  string(TOLOWER "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}" CPACK_SYSTEM_NAME)
endif()
set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME})
# The archives hold every component but the Debian files; cmake/cpack-config.cmake chooses per
# generator.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/package/cpack-config.cmake)

# ---- Debian
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(TGA_DEBIAN_VERSION ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})
# dpkg-shlibdeps is run by cmake/cpack-config.cmake, not by CPack: CPack adds maintainer scripts
# calling ldconfig to every package it runs it for, where Debian wants the ldconfig trigger.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
foreach(kind IN ITEMS kernel tool development)
  string(TOUPPER ${kind} upper)
  set(CPACK_COMPONENT_${upper}_GROUP ${TGA_DEBIAN_PACKAGE_${kind}})
  set(CPACK_COMPONENT_${upper}-DEBIAN_GROUP ${TGA_DEBIAN_PACKAGE_${kind}})
endforeach()
string(TOUPPER ${TGA_DEBIAN_PACKAGE_kernel} TGA_DEB_KERNEL)
string(TOUPPER ${TGA_DEBIAN_PACKAGE_tool} TGA_DEB_TOOL)
string(TOUPPER ${TGA_DEBIAN_PACKAGE_development} TGA_DEB_DEV)
# Each package's description: debian/KIND.description, its first line the summary (CPack
# indents the rest and turns its empty lines into Debian's " ." lines).
foreach(kind IN ITEMS kernel tool development)
  string(TOUPPER ${TGA_DEBIAN_PACKAGE_${kind}} upper)
  file(READ ${CMAKE_SOURCE_DIR}/debian/${kind}.description CPACK_DEBIAN_${upper}_DESCRIPTION)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/debian/${kind}.description)
endforeach()

set(CPACK_DEBIAN_${TGA_DEB_KERNEL}_PACKAGE_NAME ${TGA_DEBIAN_PACKAGE_kernel})
set(CPACK_DEBIAN_${TGA_DEB_KERNEL}_PACKAGE_SECTION libs)
# The shared library's shlibs entry and the ldconfig trigger.
file(WRITE ${CMAKE_BINARY_DIR}/debian/kernel/shlibs
  "libhostkernel ${PROJECT_VERSION_MAJOR} ${TGA_DEBIAN_PACKAGE_kernel} (>= ${PROJECT_VERSION})\n")
configure_file(${CMAKE_SOURCE_DIR}/debian/libhostkernel.triggers
  ${CMAKE_BINARY_DIR}/debian/kernel/triggers COPYONLY)
set(CPACK_DEBIAN_${TGA_DEB_KERNEL}_PACKAGE_CONTROL_EXTRA
  ${CMAKE_BINARY_DIR}/debian/kernel/shlibs ${CMAKE_BINARY_DIR}/debian/kernel/triggers)
set(CPACK_DEBIAN_${TGA_DEB_KERNEL}_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_${TGA_DEB_TOOL}_PACKAGE_NAME ${TGA_DEBIAN_PACKAGE_tool})

set(CPACK_DEBIAN_${TGA_DEB_DEV}_PACKAGE_NAME ${TGA_DEBIAN_PACKAGE_development})
set(CPACK_DEBIAN_${TGA_DEB_DEV}_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_${TGA_DEB_DEV}_PACKAGE_DEPENDS
  "${TGA_DEBIAN_PACKAGE_kernel} (= ${TGA_DEBIAN_VERSION}), ${TGA_DEBIAN_PACKAGE_tool} (= ${TGA_DEBIAN_VERSION})")

# Each package's dependencies from its ELF files, as dpkg-shlibdeps finds them (run at packaging
# time on the built files): cmake/cpack-config.cmake.in.
set(TGA_CPACK_KERNEL_FILES "$<TARGET_FILE:hostkernel>")
set(TGA_CPACK_TOOL_FILES "$<TARGET_FILE:tga>")
if(TARGET tgahost)
  list(APPEND TGA_CPACK_TOOL_FILES "$<TARGET_FILE:tgahost>")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/cpack-config.cmake.in
  ${CMAKE_BINARY_DIR}/package/cpack-config.cmake.in @ONLY)
file(GENERATE OUTPUT ${CPACK_PROJECT_CONFIG_FILE}
  INPUT ${CMAKE_BINARY_DIR}/package/cpack-config.cmake.in)

include(CPack)
