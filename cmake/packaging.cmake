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
# The adapters' packages (tga_adapter_debian_package in adapters/common/CMakeLists.txt): each
# adapter that is built adds its kind to the global property TGA_ADAPTER_DEBIAN_KINDS, with TGA_DEBIAN_PACKAGE_<kind> (its name), TGA_DEBIAN_SECTION_<kind>,
# TGA_CPACK_FILES_<kind> (its ELF files) and TGA_DEBIAN_DEPENDS_<kind> (what they do not show).
get_property(TGA_ADAPTER_KINDS GLOBAL PROPERTY TGA_ADAPTER_DEBIAN_KINDS)
foreach(kind IN LISTS TGA_ADAPTER_KINDS)
  list(APPEND TGA_DEBIAN_KINDS ${kind})
  foreach(field PACKAGE SECTION DEPENDS)
    get_property(TGA_DEBIAN_${field}_${kind} GLOBAL PROPERTY TGA_DEBIAN_${field}_${kind})
  endforeach()
  get_property(TGA_CPACK_FILES_${kind} GLOBAL PROPERTY TGA_CPACK_FILES_${kind})
endforeach()
# dpkg-shlibdeps is run by cmake/cpack-config.cmake, not by CPack: CPack adds maintainer scripts
# calling ldconfig to every package it runs it for, where Debian wants the ldconfig trigger.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
foreach(kind IN LISTS TGA_DEBIAN_KINDS)
  string(TOUPPER ${kind} upper)
  set(CPACK_COMPONENT_${upper}_GROUP ${TGA_DEBIAN_PACKAGE_${kind}})
  set(CPACK_COMPONENT_${upper}-DEBIAN_GROUP ${TGA_DEBIAN_PACKAGE_${kind}})
endforeach()
string(TOUPPER ${TGA_DEBIAN_PACKAGE_development} TGA_DEB_DEV)
# Each package's description: debian/KIND.description, its first line the summary (CPack
# indents the rest and turns its empty lines into Debian's " ." lines).
foreach(kind IN LISTS TGA_DEBIAN_KINDS)
  string(TOUPPER ${TGA_DEBIAN_PACKAGE_${kind}} upper)
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${TGA_DEBIAN_PACKAGE_${kind}})
  file(READ ${CMAKE_SOURCE_DIR}/debian/${kind}.description CPACK_DEBIAN_${upper}_DESCRIPTION)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/debian/${kind}.description)
endforeach()
foreach(kind IN LISTS TGA_ADAPTER_KINDS)
  string(TOUPPER ${TGA_DEBIAN_PACKAGE_${kind}} upper)
  set(CPACK_DEBIAN_${upper}_PACKAGE_SECTION ${TGA_DEBIAN_SECTION_${kind}})
endforeach()

# The shared libraries' packages: the shlibs entry and the ldconfig trigger.
set(TGA_DEB_LIBRARY_KINDS kernel)
set(TGA_SHLIBS_kernel "libhostkernel ${PROJECT_VERSION_MAJOR}")
if(meaning IN_LIST TGA_DEBIAN_KINDS)
  list(APPEND TGA_DEB_LIBRARY_KINDS meaning)
  set(TGA_SHLIBS_meaning "lib${TGA_MEANING_NAME} ${TGA_MEANING_SOVERSION}")
endif()
set(TGA_SHLIBS_LOCAL "")
set(TGA_DEV_DEPENDS "")
foreach(kind IN LISTS TGA_DEB_LIBRARY_KINDS)
  string(TOUPPER ${TGA_DEBIAN_PACKAGE_${kind}} upper)
  set(CPACK_DEBIAN_${upper}_PACKAGE_SECTION libs)
  file(WRITE ${CMAKE_BINARY_DIR}/debian/${kind}/shlibs
    "${TGA_SHLIBS_${kind}} ${TGA_DEBIAN_PACKAGE_${kind}} (>= ${PROJECT_VERSION})\n")
  configure_file(${CMAKE_SOURCE_DIR}/debian/libhostkernel.triggers
    ${CMAKE_BINARY_DIR}/debian/${kind}/triggers COPYONLY)
  set(CPACK_DEBIAN_${upper}_PACKAGE_CONTROL_EXTRA
    ${CMAKE_BINARY_DIR}/debian/${kind}/shlibs ${CMAKE_BINARY_DIR}/debian/${kind}/triggers)
  set(CPACK_DEBIAN_${upper}_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  # For dpkg-shlibdeps: a library of this project comes from its own package, this version.
  string(APPEND TGA_SHLIBS_LOCAL
    "${TGA_SHLIBS_${kind}} ${TGA_DEBIAN_PACKAGE_${kind}} (= ${TGA_DEBIAN_VERSION})\\n")
  string(APPEND TGA_DEV_DEPENDS "${TGA_DEBIAN_PACKAGE_${kind}} (= ${TGA_DEBIAN_VERSION}), ")
endforeach()

set(CPACK_DEBIAN_${TGA_DEB_DEV}_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_${TGA_DEB_DEV}_PACKAGE_DEPENDS
  "${TGA_DEV_DEPENDS}${TGA_DEBIAN_PACKAGE_tool} (= ${TGA_DEBIAN_VERSION})")

# Each package's dependencies from its ELF files, as dpkg-shlibdeps finds them (run at packaging
# time on the built files): cmake/cpack-config.cmake.in.
set(TGA_CPACK_FILES_kernel "$<TARGET_FILE:hostkernel>")
set(TGA_CPACK_FILES_tool "$<TARGET_FILE:tga>")
if(TARGET tgahost)
  list(APPEND TGA_CPACK_FILES_tool "$<TARGET_FILE:tgahost>")
endif()
if(meaning IN_LIST TGA_DEBIAN_KINDS)
  set(TGA_CPACK_FILES_meaning "$<TARGET_FILE:${TGA_MEANING_TARGET}>")
endif()
set(TGA_CPACK_LIBRARY_DIRS "-l$<TARGET_FILE_DIR:hostkernel>")
if(meaning IN_LIST TGA_DEBIAN_KINDS)
  string(APPEND TGA_CPACK_LIBRARY_DIRS ";-l$<TARGET_FILE_DIR:${TGA_MEANING_TARGET}>")
endif()
# Components: the Debian packages' (each KIND with its KIND-debian), the archives'.
set(TGA_CPACK_DEB_COMPONENTS "")
foreach(kind IN LISTS TGA_DEBIAN_KINDS)
  list(APPEND TGA_CPACK_DEB_COMPONENTS ${kind} ${kind}-debian)
endforeach()
set(TGA_CPACK_ARCHIVE_COMPONENTS ${TGA_DEBIAN_KINDS} archive)
# The ELF files each package's dependencies are found from.
set(TGA_CPACK_SHLIBDEPS "")
foreach(kind IN ITEMS kernel tool meaning ${TGA_ADAPTER_KINDS})
  if(kind IN_LIST TGA_DEBIAN_KINDS)
    string(TOUPPER ${TGA_DEBIAN_PACKAGE_${kind}} upper)
    string(APPEND TGA_CPACK_SHLIBDEPS
      "tga_shlibdeps(CPACK_DEBIAN_${upper}_PACKAGE_DEPENDS ${TGA_CPACK_FILES_${kind}})\n")
    if(TGA_DEBIAN_DEPENDS_${kind})
      string(APPEND TGA_CPACK_SHLIBDEPS
        "string(APPEND CPACK_DEBIAN_${upper}_PACKAGE_DEPENDS \", ${TGA_DEBIAN_DEPENDS_${kind}}\")\n")
    endif()
  endif()
endforeach()
foreach(kind IN LISTS TGA_ADAPTER_KINDS)
  string(TOUPPER ${TGA_DEBIAN_PACKAGE_${kind}} upper)
  string(APPEND TGA_CPACK_SHLIBDEPS "string(APPEND CPACK_DEBIAN_${upper}_PACKAGE_DEPENDS "
    "\", ${TGA_DEBIAN_PACKAGE_tool} (= ${TGA_DEBIAN_VERSION})\")\n")
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/cpack-config.cmake.in
  ${CMAKE_BINARY_DIR}/package/cpack-config.cmake.in @ONLY)
file(GENERATE OUTPUT ${CPACK_PROJECT_CONFIG_FILE}
  INPUT ${CMAKE_BINARY_DIR}/package/cpack-config.cmake.in)

include(CPack)
