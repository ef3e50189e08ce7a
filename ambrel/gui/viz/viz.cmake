# The G-code viewers: the viewer interface and placeholders, the buffered canvas, the 2D layer
# view and its window. Included by ambrel/gui/CMakeLists.txt into the ambrel_gui library.
target_sources(ambrel_gui PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/baseviz.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bufferedcanvas.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gviz.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gvizwindow.cpp)

# The viewer benchmark draws with the toolkit: once every target exists, link it to the window
# floor (the benchmarks are made after the floors, with the floors below the window only).
function(ambrel_viz_link_bench)
  if(TARGET bench_gviz)
    target_link_libraries(bench_gviz PRIVATE ambrel_gui)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL ambrel_viz_link_bench)
