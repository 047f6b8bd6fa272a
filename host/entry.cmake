# The quorvane executable. It links the host library and, once they exist, the
# network clients and the probe; those folders are configured after host/, so
# their links are added when the top directory has been read. No RPATH: the
# HIP runtime is found through the loader's search path only.
add_executable(quorvane ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(quorvane PRIVATE quorvane_host)
set_target_properties(quorvane PROPERTIES SKIP_BUILD_RPATH TRUE INSTALL_RPATH "" BUILD_WITH_INSTALL_RPATH FALSE)

function(quorvane_link_entry)
  foreach(lib quorvane_net quorvane_probe)
    if(TARGET ${lib})
      target_link_libraries(quorvane PRIVATE ${lib})
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL quorvane_link_entry)
