# Binds a module's Node-API imports to the host on Windows.
#
# The imports come from an import library made from node-api-headers'
# def/node_api.def under the library name node.exe, and are delay-loaded:
# they are resolved on first use through the hook in
# src/platform/win/node_api_binding.cpp, which answers with the running
# process's libnode.dll where Node.js is embedded, else with its main
# executable (node.exe under any file name).
#
# MSVC: lib.exe makes node.lib, and link.exe delay-loads it (/DELAYLOAD).
# MinGW-w64: dlltool makes a delay-import library directly.
if(MSVC AND CMAKE_JS_NODELIB_DEF AND CMAKE_JS_NODELIB_TARGET)
  # cmake-js names the definition file and where node.lib goes.
  set(QHB_NODE_API_DEF "${CMAKE_JS_NODELIB_DEF}")
else()
  qhb_output_of(QHB_NODE_API_DEF "${NODE_EXECUTABLE}" -p "require('node-api-headers').def_paths.node_api_def")
  get_filename_component(QHB_NODE_API_DEF "${QHB_NODE_API_DEF}" ABSOLUTE BASE_DIR "${PROJECT_SOURCE_DIR}")
endif()

if(MSVC)
  if(CMAKE_JS_NODELIB_TARGET)
    set(QHB_NODE_API_LIB "${CMAKE_JS_NODELIB_TARGET}")
  else()
    set(QHB_NODE_API_LIB "${CMAKE_BINARY_DIR}/node.lib")
  endif()
  separate_arguments(QHB_LIB_FLAGS WINDOWS_COMMAND "${CMAKE_STATIC_LINKER_FLAGS}")
  qhb_output_of(lib_output "${CMAKE_AR}" /nologo "/def:${QHB_NODE_API_DEF}" "/out:${QHB_NODE_API_LIB}" ${QHB_LIB_FLAGS})
  add_custom_target(qhb_node_api_lib)
else()
  if(NOT CMAKE_DLLTOOL)
    find_program(CMAKE_DLLTOOL NAMES x86_64-w64-mingw32-dlltool dlltool REQUIRED)
  endif()
  # dlltool names the library's symbols after its output file, so it runs in
  # the build folder with a plain file name to keep them free of the path.
  set(QHB_NODE_API_LIB "${CMAKE_BINARY_DIR}/node_delay.a")
  add_custom_command(
    OUTPUT "${QHB_NODE_API_LIB}"
    COMMAND "${CMAKE_DLLTOOL}" --machine i386:x86-64 --input-def "${QHB_NODE_API_DEF}"
            --dllname node.exe --output-delaylib node_delay.a
    DEPENDS "${QHB_NODE_API_DEF}"
    WORKING_DIRECTORY "${CMAKE_BINARY_DIR}"
    COMMENT "Generating the Node-API delay-import library for node.exe"
    VERBATIM)
  add_custom_target(qhb_node_api_lib DEPENDS "${QHB_NODE_API_LIB}")
endif()

add_library(qhb_node_api_binding OBJECT "${PROJECT_SOURCE_DIR}/src/platform/win/node_api_binding.cpp")
target_compile_options(qhb_node_api_binding PRIVATE ${QHB_WARNINGS})
target_link_libraries(qhb_node_api_binding PRIVATE qhb_win32)

# GNU ld leaves the delay imports out of the image's data directory; a
# post-link step records them there, as Microsoft's linker does, so that
# Windows tools list them (the loader does not need it). The package ships
# the script, so every MinGW build runs it.
set(QHB_PE_IMPORTS "${PROJECT_SOURCE_DIR}/lib/pe_imports.js")

function(qhb_bind_node_api target)
  add_dependencies(${target} qhb_node_api_lib)
  target_sources(${target} PRIVATE $<TARGET_OBJECTS:qhb_node_api_binding>)
  # After the Node-API glue, whose calls a MinGW link resolves only from a
  # library that follows it.
  target_link_libraries(${target} PRIVATE qhb_napi "${QHB_NODE_API_LIB}")
  if(MSVC)
    # cmake-js puts its /DELAYLOAD into the flags of shared libraries, which
    # a MODULE target does not take.
    target_link_libraries(${target} PRIVATE delayimp)
    target_link_options(${target} PRIVATE /DELAYLOAD:node.exe)
  else()
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND "${NODE_EXECUTABLE}" "${QHB_PE_IMPORTS}" --mark-delay-directory "$<TARGET_FILE:${target}>"
      VERBATIM)
  endif()
endfunction()
