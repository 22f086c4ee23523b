# What a host integrator gets: the version header, the headers as installed (also staged in the
# build tree, so in-tree C hosts include them exactly as installed ones do), the Windows version
# resources, the install rules, the CMake package and the pkg-config file.
#
# Installed layout (relative to the prefix):
#   include/tga_filter/       the host interface headers, flt_version.h, kernel_host.h,
#                             kernel_control.h
#   lib/tga_filter/libtga.so  the plug-in (Windows: bin/tga.dll)
#   lib/libhostkernel.so.1    the reference kernel, with its link name libhostkernel.so
#                             (Windows: bin/hostkernel.dll, with lib/libhostkernel.dll.a for
#                             MinGW, lib/hostkernel.lib for MSVC and lib/hostkernel.def)
#   lib/libtgameaning.a       the meaning library (Windows also bin/tgameaning.dll, with
#                             lib/tgameaning.lib and lib/tgameaning.def)
#   bin/tgahost               the reference host tool (Windows: bin/tgahost.exe)
#   lib/cmake/TgaFilter/      find_package(TgaFilter): TgaFilter::headers, TgaFilter::kernel,
#                             TgaFilter::meaning (Windows: TgaFilter::meaning_dll too),
#                             TgaFilter::plugin
#   lib/pkgconfig/tga_filter.pc (Windows: tga_filter_dll.pc too)
#   share/doc/tga-filter/     README.md, host-guide.md, tgahost.md, examples/host_example.c
#   share/man/man1/tgahost.1.gz (Linux)
#   LICENSE                   (and README.txt on Windows) at the top of the archives
include(CMakePackageConfigHelpers)

# ---- headers, staged as installed
set(TGA_SDK_INCLUDE_DIR ${CMAKE_BINARY_DIR}/include)
set(TGA_SDK_HEADER_DIR ${TGA_SDK_INCLUDE_DIR}/tga_filter)
configure_file(${CMAKE_CURRENT_LIST_DIR}/flt_version.h.in ${TGA_SDK_HEADER_DIR}/flt_version.h @ONLY)
set(TGA_SDK_HEADERS ${TGA_SDK_HEADER_DIR}/flt_version.h)
foreach(header flt_codes.h flt_exports.h flt_platform.h flt_records.h host_services.h)
  configure_file(${CMAKE_SOURCE_DIR}/host_interface/${header} ${TGA_SDK_HEADER_DIR}/${header}
    COPYONLY)
  list(APPEND TGA_SDK_HEADERS ${TGA_SDK_HEADER_DIR}/${header})
endforeach()
# The kernel's host services and test controls reach the interface headers through the source
# tree's relative path; installed, they sit in the same folder.
foreach(header kernel_host.h kernel_control.h)
  set(TGA_KERNEL_HEADER ${CMAKE_SOURCE_DIR}/host/kernel/${header})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TGA_KERNEL_HEADER})
  file(READ ${TGA_KERNEL_HEADER} TGA_KERNEL_HEADER_TEXT)
  string(REPLACE "../../host_interface/" "" TGA_KERNEL_HEADER_TEXT "${TGA_KERNEL_HEADER_TEXT}")
  file(CONFIGURE OUTPUT ${TGA_SDK_HEADER_DIR}/${header} CONTENT "${TGA_KERNEL_HEADER_TEXT}" @ONLY)
  list(APPEND TGA_SDK_HEADERS ${TGA_SDK_HEADER_DIR}/${header})
endforeach()

add_library(tga_filter_headers INTERFACE)
target_include_directories(tga_filter_headers INTERFACE
  $<BUILD_INTERFACE:${TGA_SDK_INCLUDE_DIR}>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
set_target_properties(tga_filter_headers PROPERTIES EXPORT_NAME headers)
# A host that links the reference kernel gets the headers with it. On Windows a host reads the
# plug-in's version resource before loading it, through version.dll.
target_link_libraries(hostkernel INTERFACE tga_filter_headers)
if(WIN32)
  target_link_libraries(tga_filter_headers INTERFACE version)
endif()
set_target_properties(hostkernel PROPERTIES EXPORT_NAME kernel)

# ---- Windows version resources
if(WIN32)
  function(tga_version_resource target description)
    get_target_property(name ${target} OUTPUT_NAME)
    if(NOT name)
      set(name ${target})
    endif()
    set(TGA_RC_FILE_NAME ${name}.dll)
    set(TGA_RC_INTERNAL_NAME ${name})
    set(TGA_RC_DESCRIPTION "${description}")
    configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/version.rc.in
      ${CMAKE_BINARY_DIR}/version/${target}.rc @ONLY)
    target_sources(${target} PRIVATE ${CMAKE_BINARY_DIR}/version/${target}.rc)
  endfunction()
  tga_version_resource(tga "TGA image-format filter")
  tga_version_resource(hostkernel "Reference host kernel for the TGA filter")
  if(TARGET tgameaning_dll)
    tga_version_resource(tgameaning_dll "What a TGA file means, for hosts of the TGA filter")
  endif()
endif()

# ---- install
# Components, one Debian package each (cmake/packaging.cmake):
#   kernel       lib/libhostkernel.so.1 (libhostkernel1)
#   tool         the plug-in, tgahost, its manual page, the documentation (tga-filter)
#   development  the headers, the kernel's link name, the CMake and pkg-config files
#                (tga-filter-dev)
#   meaning      the meaning library, when it is a shared library (lib<name><SOVERSION>)
#   archive      LICENSE (and, on Windows, README.txt) at the top of the tar.gz and the zip
#   KIND-debian  each package's copyright and changelog.Debian.gz, in the .deb only
# Documentation goes under the Debian package's name, which takes a hyphen.
set(TGA_DEBIAN_PACKAGE_kernel libhostkernel${PROJECT_VERSION_MAJOR})
set(TGA_DEBIAN_PACKAGE_tool tga-filter)
set(TGA_DEBIAN_PACKAGE_development tga-filter-dev)
set(TGA_DEBIAN_KINDS kernel tool development)
set(TGA_INSTALL_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/tga-filter)
if(WIN32)
  set(TGA_PLUGIN_INSTALL_DIR ${CMAKE_INSTALL_BINDIR})
else()
  set(TGA_PLUGIN_INSTALL_DIR ${TGA_INSTALL_PLUGINDIR})
endif()
set(TGA_PLUGIN_INSTALL_FILE ${TGA_PLUGIN_INSTALL_DIR}/$<TARGET_FILE_NAME:tga>)
set(TGA_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/TgaFilter)

install(FILES ${TGA_SDK_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tga_filter
  COMPONENT development)
install(TARGETS tga_filter_headers EXPORT TgaFilterTargets COMPONENT development)
install(TARGETS hostkernel EXPORT TgaFilterTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT kernel
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT kernel
    NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
# The file's meaning as a C library, for hosts that want the picture a file means: shipped with
# the SDK once the tree has it. Static, it goes with the headers; shared (on Linux), it gets a
# run-time package of its own named after its SONAME, as the kernel does (component meaning).
set(TGA_MEANING_TARGET "")
foreach(candidate IN ITEMS tgameaning tga_meaning)
  if(TARGET ${candidate} AND NOT TGA_MEANING_TARGET)
    set(TGA_MEANING_TARGET ${candidate})
  endif()
endforeach()
if(TGA_MEANING_TARGET)
  set(TGA_MEANING_RUNTIME kernel)
  get_target_property(TGA_MEANING_TYPE ${TGA_MEANING_TARGET} TYPE)
  if(TGA_MEANING_TYPE STREQUAL "SHARED_LIBRARY" AND NOT WIN32)
    get_target_property(TGA_MEANING_SOVERSION ${TGA_MEANING_TARGET} SOVERSION)
    get_target_property(TGA_MEANING_NAME ${TGA_MEANING_TARGET} OUTPUT_NAME)
    if(NOT TGA_MEANING_SOVERSION)
      message(FATAL_ERROR "${TGA_MEANING_TARGET}: a shared library needs a SOVERSION (its SONAME)")
    endif()
    if(NOT TGA_MEANING_NAME)
      set(TGA_MEANING_NAME ${TGA_MEANING_TARGET})
    endif()
    # Debian's name for a library package: the SONAME's, "_" made "-", a "-" before a number
    # that follows one.
    string(REPLACE "_" "-" TGA_DEBIAN_PACKAGE_meaning "lib${TGA_MEANING_NAME}")
    if(TGA_DEBIAN_PACKAGE_meaning MATCHES "[0-9]$")
      string(APPEND TGA_DEBIAN_PACKAGE_meaning "-")
    endif()
    string(APPEND TGA_DEBIAN_PACKAGE_meaning ${TGA_MEANING_SOVERSION})
    list(APPEND TGA_DEBIAN_KINDS meaning)
    set(TGA_MEANING_RUNTIME meaning)
  endif()
  # Installed, its header sits with the SDK's: #include <tga_filter/tga_meaning.h>. (Its
  # PUBLIC_HEADER is named relative to its own folder; install() here would take it relative to
  # this one.)
  target_include_directories(${TGA_MEANING_TARGET} INTERFACE
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  get_target_property(TGA_MEANING_DIR ${TGA_MEANING_TARGET} SOURCE_DIR)
  get_target_property(TGA_MEANING_HEADERS ${TGA_MEANING_TARGET} PUBLIC_HEADER)
  if(TGA_MEANING_HEADERS)
    list(TRANSFORM TGA_MEANING_HEADERS PREPEND ${TGA_MEANING_DIR}/ REGEX "^[^/]")
    set_target_properties(${TGA_MEANING_TARGET} PROPERTIES PUBLIC_HEADER "${TGA_MEANING_HEADERS}")
  endif()
  install(TARGETS ${TGA_MEANING_TARGET} EXPORT TgaFilterTargets
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${TGA_MEANING_RUNTIME}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${TGA_MEANING_RUNTIME}
      NAMELINK_COMPONENT development
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
    PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tga_filter COMPONENT development)
  set_target_properties(${TGA_MEANING_TARGET} PROPERTIES EXPORT_NAME meaning)
endif()
# The plug-in is loaded at run time, never linked: its import library stays out (in a component
# no archive holds).
install(TARGETS tga
  RUNTIME DESTINATION ${TGA_PLUGIN_INSTALL_DIR} COMPONENT tool
  LIBRARY DESTINATION ${TGA_PLUGIN_INSTALL_DIR} COMPONENT tool
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT unshipped EXCLUDE_FROM_ALL)
if(WIN32)
  # hostkernel.lib: the import library for MSVC hosts (lib.exe's format, made by llvm-dlltool
  # from the same .def, so they import the services by ordinal as the plug-in does).
  install(FILES ${CMAKE_SOURCE_DIR}/host/kernel/hostkernel.def DESTINATION ${CMAKE_INSTALL_LIBDIR}
    COMPONENT development)
  if(TGA_MSVC_IMPORT_LIB)
    install(FILES ${TGA_MSVC_IMPORT_LIB} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
  endif()
  # tgameaning.dll, the meaning library for hosts that do not link MinGW's static library (MSVC):
  # its .def and tgameaning.lib. find_package(TgaFilter) makes TgaFilter::meaning_dll of them and
  # tga_filter_dll.pc names them; MinGW's own import library stays out (MinGW's ld would prefer
  # it to libtgameaning.a for -ltgameaning).
  if(TARGET tgameaning_dll)
    install(TARGETS tgameaning_dll
      RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT kernel
      ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT unshipped EXCLUDE_FROM_ALL)
    install(FILES ${CMAKE_SOURCE_DIR}/host/format/tgameaning.def
      DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
    if(TGA_MEANING_MSVC_IMPORT_LIB)
      install(FILES ${TGA_MEANING_MSVC_IMPORT_LIB} DESTINATION ${CMAKE_INSTALL_LIBDIR}
        COMPONENT development)
    endif()
  endif()
else()
  # Installed, the plug-in finds the kernel one folder up.
  set_target_properties(tga PROPERTIES INSTALL_RPATH "$ORIGIN/..")
endif()
if(TARGET tgahost)
  if(NOT WIN32)
    set_target_properties(tgahost PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  endif()
  install(TARGETS tgahost RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
  if(NOT WIN32)
    # Desktop thumbnails of TGA files through tgahost thumbnail (freedesktop's thumbnailer
    # entries, read by file managers that make thumbnails without gdk-pixbuf).
    install(FILES ${CMAKE_SOURCE_DIR}/host/tool/tgahost.thumbnailer
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/thumbnailers COMPONENT tool)
  endif()
  if(NOT WIN32)
    # (The zip carries it as share/doc/tga-filter/tgahost.txt, beside its README.txt.)
    install(FILES ${CMAKE_SOURCE_DIR}/host/README.md DESTINATION ${TGA_INSTALL_DOCDIR}
      RENAME tgahost.md COMPONENT tool)
  endif()
  # tgahost(1), made from the tool's own --help and --version so it cannot drift from them.
  find_program(TGA_HELP2MAN help2man)
  if(NOT CMAKE_CROSSCOMPILING AND TGA_HELP2MAN)
    # Every command's help, then the examples, environment and SEE ALSO (host/tool/tgahost.h2m).
    set(TGA_MAN_PAGE ${CMAKE_BINARY_DIR}/man/tgahost.1.gz)
    set(TGA_MAN_INCLUDE ${CMAKE_BINARY_DIR}/man/tgahost.h2m)
    add_custom_command(OUTPUT ${TGA_MAN_PAGE}
      COMMAND ${CMAKE_COMMAND} -DTGAHOST=$<TARGET_FILE:tgahost>
              -DSTATIC=${CMAKE_SOURCE_DIR}/host/tool/tgahost.h2m -DOUT=${TGA_MAN_INCLUDE}
              -P ${CMAKE_SOURCE_DIR}/host/tool/man_commands.cmake
      COMMAND ${TGA_HELP2MAN} --no-info --no-discard-stderr
              "--name=probe, convert and check TGA files through the TGA filter plug-in"
              --include=${TGA_MAN_INCLUDE}
              --output=${CMAKE_BINARY_DIR}/man/tgahost.1 $<TARGET_FILE:tgahost>
      COMMAND gzip -9nf ${CMAKE_BINARY_DIR}/man/tgahost.1
      DEPENDS tgahost ${CMAKE_SOURCE_DIR}/host/tool/tgahost.h2m
              ${CMAKE_SOURCE_DIR}/host/tool/man_commands.cmake
      COMMENT "Making tgahost(1) with help2man"
      VERBATIM)
    add_custom_target(tgahost_man ALL DEPENDS ${TGA_MAN_PAGE})
    install(FILES ${TGA_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
  elseif(NOT CMAKE_CROSSCOMPILING)
    message(STATUS "help2man not found: tgahost(1) is not made (Debian package help2man)")
  endif()
endif()
if(WIN32)
  # The zip's README speaks to Windows users; the repository's speaks to its developers.
  configure_file(${CMAKE_SOURCE_DIR}/docs/windows-README.txt ${CMAKE_BINARY_DIR}/package/README.txt
    @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/package/README.txt DESTINATION . COMPONENT archive
    EXCLUDE_FROM_ALL)
  install(FILES ${CMAKE_SOURCE_DIR}/docs/host-guide.md DESTINATION ${TGA_INSTALL_DOCDIR}
    COMPONENT tool)
  # The tool's own guide, as plain text that Notepad opens.
  install(FILES ${CMAKE_SOURCE_DIR}/host/README.md DESTINATION ${TGA_INSTALL_DOCDIR}
    RENAME tgahost.txt COMPONENT tool)
else()
  install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/docs/host-guide.md
    DESTINATION ${TGA_INSTALL_DOCDIR} COMPONENT tool)
endif()
install(FILES ${CMAKE_SOURCE_DIR}/docs/examples/host_example.c
  ${CMAKE_SOURCE_DIR}/docs/examples/picture_band.c DESTINATION ${TGA_INSTALL_DOCDIR}/examples COMPONENT tool)
# The archives' and the packages' own files are left out of a plain `cmake --install`
# (EXCLUDE_FROM_ALL): CPack installs them by component.
install(FILES ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION . COMPONENT archive EXCLUDE_FROM_ALL)
# Debian's machine-readable copyright and the changelog, in each package's own doc folder.
if(NOT WIN32)
  set(TGA_DEBIAN_CHANGELOG ${CMAKE_BINARY_DIR}/debian/changelog.Debian.gz)
  add_custom_command(OUTPUT ${TGA_DEBIAN_CHANGELOG}
    COMMAND gzip -9nc ${CMAKE_SOURCE_DIR}/debian/changelog > ${TGA_DEBIAN_CHANGELOG}
    DEPENDS ${CMAKE_SOURCE_DIR}/debian/changelog
    VERBATIM)
  add_custom_target(tga_debian_changelog ALL DEPENDS ${TGA_DEBIAN_CHANGELOG})
  foreach(kind IN LISTS TGA_DEBIAN_KINDS)
    install(FILES ${CMAKE_SOURCE_DIR}/debian/copyright ${TGA_DEBIAN_CHANGELOG}
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${TGA_DEBIAN_PACKAGE_${kind}}
      COMPONENT ${kind}-debian EXCLUDE_FROM_ALL)
    # What lintian says of these packages that does not apply to them, each with the reason.
    set(package ${TGA_DEBIAN_PACKAGE_${kind}})
    set(overrides "# Released from this project, not uploaded to Debian: no bug of Debian's to close.\n")
    string(APPEND overrides "${package}: initial-upload-closes-no-bugs\n")
    if(kind STREQUAL "development")
      string(APPEND overrides "# The SDK's libraries are in /usr/lib, for one architecture, and the"
        " .pc file beside them names them there.\n"
        "${package}: pkg-config-unavailable-for-cross-compilation\n")
    endif()
    file(WRITE ${CMAKE_BINARY_DIR}/debian/${kind}/lintian/${package} "${overrides}")
    install(FILES ${CMAKE_BINARY_DIR}/debian/${kind}/lintian/${package}
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
      COMPONENT ${kind}-debian EXCLUDE_FROM_ALL)
  endforeach()
endif()

# ---- find_package(TgaFilter)
install(EXPORT TgaFilterTargets NAMESPACE TgaFilter:: DESTINATION ${TGA_CMAKE_INSTALL_DIR}
  COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/TgaFilterConfig.cmake.in
  ${CMAKE_BINARY_DIR}/package/TgaFilterConfig.cmake.in
  INSTALL_DESTINATION ${TGA_CMAKE_INSTALL_DIR})
# The plug-in's file name is known only at generation time.
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/package/TgaFilterConfig.cmake
  INPUT ${CMAKE_BINARY_DIR}/package/TgaFilterConfig.cmake.in)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/TgaFilterConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/TgaFilterConfig.cmake
  ${CMAKE_BINARY_DIR}/package/TgaFilterConfigVersion.cmake
  DESTINATION ${TGA_CMAKE_INSTALL_DIR} COMPONENT development)

# ---- pkg-config: everything relative to the .pc file's own folder, so the tree can move.
file(RELATIVE_PATH TGA_PC_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" TGA_PC_PREFIX "${TGA_PC_PREFIX}")
# The meaning library, when there is one; on Windows, version.dll, through which a host reads the
# plug-in's version resource.
set(TGA_PC_EXTRA_LIBS "")
if(TGA_MEANING_TARGET)
  set(TGA_PC_EXTRA_LIBS " -l$<TARGET_LINKER_FILE_BASE_NAME:${TGA_MEANING_TARGET}>")
endif()
if(WIN32)
  string(APPEND TGA_PC_EXTRA_LIBS " -lversion")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/tga_filter.pc.in ${CMAKE_BINARY_DIR}/package/tga_filter.pc.in
  @ONLY)
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/package/tga_filter.pc
  INPUT ${CMAKE_BINARY_DIR}/package/tga_filter.pc.in)
install(FILES ${CMAKE_BINARY_DIR}/package/tga_filter.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
# On Windows, tga_filter_dll.pc: the same with the meaning library as tgameaning.dll (its
# tgameaning.lib, which MinGW's ld reads too) and TGA_MEANING_DLL defined.
if(TARGET tgameaning_dll)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/tga_filter_dll.pc.in
    ${CMAKE_BINARY_DIR}/package/tga_filter_dll.pc.in @ONLY)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/package/tga_filter_dll.pc
    INPUT ${CMAKE_BINARY_DIR}/package/tga_filter_dll.pc.in)
  install(FILES ${CMAKE_BINARY_DIR}/package/tga_filter_dll.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
endif()
