# The shared libraries and programs that are shipped.  They go to bin/ of the
# build tree, side by side, because each component finds its siblings in its
# own folder.
set(UVN_BIN_DIR ${CMAKE_BINARY_DIR}/bin)

# uvn_module(name mapfile lib...): a shared library without "lib" prefix made
# of the whole static libraries <lib...> (the layers whose sources hold its
# entry points), exporting only the names of <mapfile>.
function(uvn_module name mapfile)
  set(libs ${ARGN})
  set(stub ${CMAKE_BINARY_DIR}/module_${name}.cpp)
  if(NOT EXISTS ${stub})
    file(WRITE ${stub} "")
  endif()
  add_library(${name} MODULE ${stub})
  # The whole archive goes in (every export lives in it); the library is then
  # linked once more as usual for its own dependencies, which may cycle back.
  set(archives "")
  foreach(lib ${libs})
    list(APPEND archives "$<TARGET_FILE:${lib}>")
  endforeach()
  target_link_options(${name} PRIVATE "LINKER:--whole-archive" ${archives} "LINKER:--no-whole-archive")
  target_link_libraries(${name} PRIVATE ${libs})
  # -Bsymbolic: the module's own calls of its exported functions (the
  # PIN information helpers call C_OpenSession, ...) stay inside the module
  # even when the application that loads it exports functions of the same
  # names.
  target_link_options(${name} PRIVATE
                      "-Wl,--version-script=${CMAKE_CURRENT_SOURCE_DIR}/${mapfile}"
                      "-Wl,--no-undefined" "-Wl,-Bsymbolic")
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".so"
                        LIBRARY_OUTPUT_DIRECTORY ${UVN_BIN_DIR}
                        LINK_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${mapfile})
endfunction()

if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/pkcs11/uvnp11.map)
  uvn_module(uvnp11 pkcs11/uvnp11.map pkcs11 cards)
endif()

# The main library uvn.so: the administration commands, the plug-in engine, the dialogs, the PKCS#11 client
# and the layers below them.  It
# reaches the module only by loading uvnp11.so at run time.  (The target
# "uvn" is the launcher program.)
if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/client/uvn.map)
  uvn_module(uvnmain client/uvn.map agent plugin dialogs csp client foundation)
  set_target_properties(uvnmain PROPERTIES OUTPUT_NAME uvn)
  # The library keeps process-wide state for the life of the process (the
  # PKCS#11 client, the trace lock of a host's trace callback, the product
  # identity); a host's dlclose leaves it loaded, so that this state and any
  # thread still running in it are not unmapped under them.
  target_link_options(uvnmain PRIVATE "-Wl,-z,nodelete")
endif()

# The trace server library uvnxtrace.so: the trace lines of every process
# that traces to the target "server" in one file; the launcher runs it.
if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/traceserver/uvnxtrace.map)
  uvn_module(uvnxtrace traceserver/uvnxtrace.map traceserver)
  # Its trace state and the threads of the TCP listener's connections live
  # as long as the process: the launcher's unload leaves it mapped.
  target_link_options(uvnxtrace PRIVATE "-Wl,-z,nodelete")
endif()
