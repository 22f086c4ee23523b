# What a host integrator gets: the version header, the headers as installed (also staged in the
# build tree, so in-tree C hosts include them exactly as installed ones do), the Windows version
# resources, the install rules, the CMake package and the pkg-config file.
#
# Installed layout (relative to the prefix):
#   include/tga_filter/       the host interface headers, flt_version.h, kernel_host.h,
#                             kernel_control.h
#   lib/tga_filter/libtga.so  the plug-in (Windows: bin/tga.dll)
#   lib/libhostkernel.so      the reference kernel (Windows: bin/hostkernel.dll, with
#                             lib/libhostkernel.dll.a and lib/hostkernel.def)
#   bin/tgahost               the reference host tool (Linux)
#   lib/cmake/TgaFilter/      find_package(TgaFilter): TgaFilter::headers, TgaFilter::kernel,
#                             TgaFilter::plugin
#   lib/pkgconfig/tga_filter.pc
#   share/doc/tga_filter/     README.md, host-guide.md, tgahost.md, examples/host_example.c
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
# A host that links the reference kernel gets the headers with it.
target_link_libraries(hostkernel INTERFACE tga_filter_headers)
set_target_properties(hostkernel PROPERTIES EXPORT_NAME kernel)

# ---- Windows version resources
if(WIN32)
  function(tga_version_resource target description)
    set(TGA_RC_FILE_NAME ${target}.dll)
    set(TGA_RC_INTERNAL_NAME ${target})
    set(TGA_RC_DESCRIPTION "${description}")
    configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/version.rc.in
      ${CMAKE_BINARY_DIR}/version/${target}.rc @ONLY)
    target_sources(${target} PRIVATE ${CMAKE_BINARY_DIR}/version/${target}.rc)
  endfunction()
  tga_version_resource(tga "TGA image-format filter")
  tga_version_resource(hostkernel "Reference host kernel for the TGA filter")
endif()

# ---- install
if(WIN32)
  set(TGA_PLUGIN_INSTALL_DIR ${CMAKE_INSTALL_BINDIR})
else()
  set(TGA_PLUGIN_INSTALL_DIR ${TGA_INSTALL_PLUGINDIR})
endif()
set(TGA_PLUGIN_INSTALL_FILE ${TGA_PLUGIN_INSTALL_DIR}/$<TARGET_FILE_NAME:tga>)
set(TGA_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/TgaFilter)

install(FILES ${TGA_SDK_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tga_filter)
install(TARGETS hostkernel tga_filter_headers EXPORT TgaFilterTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
# The plug-in is loaded at run time, never linked: its import library stays out.
install(TARGETS tga
  RUNTIME DESTINATION ${TGA_PLUGIN_INSTALL_DIR}
  LIBRARY DESTINATION ${TGA_PLUGIN_INSTALL_DIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} EXCLUDE_FROM_ALL)
if(WIN32)
  install(FILES ${CMAKE_SOURCE_DIR}/host/kernel/hostkernel.def DESTINATION ${CMAKE_INSTALL_LIBDIR})
else()
  # Installed, the plug-in finds the kernel one folder up.
  set_target_properties(tga PROPERTIES INSTALL_RPATH "$ORIGIN/..")
endif()
if(TARGET tgahost)
  set_target_properties(tgahost PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  install(TARGETS tgahost RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${CMAKE_SOURCE_DIR}/host/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}
    RENAME tgahost.md)
endif()
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/docs/host-guide.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CMAKE_SOURCE_DIR}/docs/examples/host_example.c
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# ---- find_package(TgaFilter)
install(EXPORT TgaFilterTargets NAMESPACE TgaFilter:: DESTINATION ${TGA_CMAKE_INSTALL_DIR})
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
  DESTINATION ${TGA_CMAKE_INSTALL_DIR})

# ---- pkg-config: everything relative to the .pc file's own folder, so the tree can move.
file(RELATIVE_PATH TGA_PC_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" TGA_PC_PREFIX "${TGA_PC_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/tga_filter.pc.in ${CMAKE_BINARY_DIR}/package/tga_filter.pc.in
  @ONLY)
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/package/tga_filter.pc
  INPUT ${CMAKE_BINARY_DIR}/package/tga_filter.pc.in)
install(FILES ${CMAKE_BINARY_DIR}/package/tga_filter.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
