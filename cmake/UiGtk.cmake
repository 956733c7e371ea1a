# The GTK 3 backend of the dialogs: a module of its own, uvngtk.so beside the
# deliverables, that the platform layer loads by name when a display is
# present, so that no deliverable links GTK.  Its sources lie below
# platform/gtk/ but are no part of the platform layer.
get_target_property(uvn_platform_sources platform SOURCES)
list(FILTER uvn_platform_sources EXCLUDE REGEX "/platform/gtk/")
set_property(TARGET platform PROPERTY SOURCES ${uvn_platform_sources})
pkg_check_modules(GTK3 IMPORTED_TARGET gtk+-3.0)
if(GTK3_FOUND)
  add_library(uvngtk MODULE ${PROJECT_SOURCE_DIR}/platform/gtk/UiGtk.cpp ${PROJECT_SOURCE_DIR}/platform/gtk/UiGtkViews.cpp)
  # The display's windows for the desktop walk, typed into through XTest.
  pkg_check_modules(XTST IMPORTED_TARGET x11 xtst)
  if(XTST_FOUND)
    target_sources(uvngtk PRIVATE ${PROJECT_SOURCE_DIR}/platform/gtk/UiX11Desktop.cpp)
    target_link_libraries(uvngtk PRIVATE PkgConfig::XTST)
  else()
    message(STATUS "libxtst-dev not found: the desktop walk sees no display windows")
  endif()
  # Headers only: the module sees the backend seam, not the layer's code.
  target_include_directories(uvngtk PRIVATE ${CMAKE_BINARY_DIR}/layers/platform)
  target_link_libraries(uvngtk PRIVATE PkgConfig::GTK3 Threads::Threads)
  target_link_options(uvngtk PRIVATE "-Wl,--no-undefined")
  set_target_properties(uvngtk PROPERTIES PREFIX "" SUFFIX ".so" LIBRARY_OUTPUT_DIRECTORY ${UVN_BIN_DIR})
else()
  message(STATUS "GTK 3 not found (libgtk-3-dev): dialogs show on the headless backend only")
endif()
