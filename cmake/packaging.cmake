# Release archives with CPack, from the install rules of cmake/sdk.cmake:
#   Windows (the mingw-package preset): tga_filter-VERSION-win32.zip
#   Linux (the package preset):         tga_filter-VERSION-linux-ARCH.tar.gz and
#                                       tga-filter_VERSION_ARCH.deb (installs under /usr)
# scripts/release builds all three from clean build folders.
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VENDOR ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "TGA image-format filter plug-in with its host SDK and reference host")
set(CPACK_PACKAGE_CONTACT "${PROJECT_NAME} maintainers")
set(CPACK_RESOURCE_FILE_README ${CMAKE_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES ON)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win32)
else()
  set(CPACK_GENERATOR TGZ DEB)
  string(TOLOWER "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}" CPACK_SYSTEM_NAME)
endif()
set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME})

# Debian: package names take no underscore.
set(CPACK_DEBIAN_PACKAGE_NAME tga-filter)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The kernel is the package's own library: dpkg-shlibdeps finds it in the package.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_INSTALL_LIBDIR})

include(CPack)
