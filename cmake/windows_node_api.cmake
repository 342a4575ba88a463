# Binds a module's Node-API imports to the host on Windows.
#
# The imports come from a delay-import library generated from
# node-api-headers' def/node_api.def under the library name node.exe. Being
# delay-loaded, they are resolved on first use through the hook in
# src/platform/win/node_api_binding.cpp, which answers with the module of
# the running process that exports Node-API (node.exe under any file name,
# or libnode.dll where Node.js is embedded).
if(NOT CMAKE_DLLTOOL)
  find_program(CMAKE_DLLTOOL NAMES x86_64-w64-mingw32-dlltool dlltool REQUIRED)
endif()

execute_process(
  COMMAND "${NODE_EXECUTABLE}" -p "require('node-api-headers').def_paths.node_api_def"
  WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
  OUTPUT_VARIABLE QHB_NODE_API_DEF OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
get_filename_component(QHB_NODE_API_DEF "${QHB_NODE_API_DEF}" ABSOLUTE BASE_DIR "${PROJECT_SOURCE_DIR}")

# dlltool names the library's symbols after its output file, so it runs in the
# build folder with a plain file name to keep them free of the checkout path.
set(QHB_NODE_API_DELAYLIB "${CMAKE_BINARY_DIR}/node_delay.a")
add_custom_command(
  OUTPUT "${QHB_NODE_API_DELAYLIB}"
  COMMAND "${CMAKE_DLLTOOL}" --machine i386:x86-64 --input-def "${QHB_NODE_API_DEF}"
          --dllname node.exe --output-delaylib node_delay.a
  DEPENDS "${QHB_NODE_API_DEF}"
  WORKING_DIRECTORY "${CMAKE_BINARY_DIR}"
  COMMENT "Generating the Node-API delay-import library for node.exe"
  VERBATIM)
add_custom_target(qhb_node_api_delaylib DEPENDS "${QHB_NODE_API_DELAYLIB}")

add_library(qhb_node_api_binding OBJECT "${PROJECT_SOURCE_DIR}/src/platform/win/node_api_binding.cpp")
target_compile_options(qhb_node_api_binding PRIVATE ${QHB_WARNINGS})
target_link_libraries(qhb_node_api_binding PRIVATE qhb_platform)

function(qhb_bind_node_api target)
  add_dependencies(${target} qhb_node_api_delaylib)
  target_sources(${target} PRIVATE $<TARGET_OBJECTS:qhb_node_api_binding>)
  target_link_libraries(${target} PRIVATE "${QHB_NODE_API_DELAYLIB}")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${NODE_EXECUTABLE}" "${PROJECT_SOURCE_DIR}/scripts/pe-imports.js"
            --mark-delay-directory "$<TARGET_FILE:${target}>"
    VERBATIM)
endfunction()
