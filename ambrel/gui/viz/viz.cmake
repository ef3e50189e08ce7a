# The G-code viewers: the viewer interface and placeholders, the buffered canvas, the 2D layer
# view and its window. Included by ambrel/gui/CMakeLists.txt into the ambrel_gui library.
target_sources(ambrel_gui PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/baseviz.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bufferedcanvas.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gviz.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gvizwindow.cpp)
