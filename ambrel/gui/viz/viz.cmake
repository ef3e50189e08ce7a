# The G-code viewers: the viewer interface and placeholders, the buffered canvas, the 2D layer
# view and its window, the 3D panel and the 3D viewer, and what the standalone viewers share. Included by ambrel/gui/CMakeLists.txt into the ambrel_gui library.
target_sources(ambrel_gui PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/baseviz.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bufferedcanvas.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gviz.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gvizwindow.cpp
  ${CMAKE_CURRENT_LIST_DIR}/glpanel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gcview.cpp
  ${CMAKE_CURRENT_LIST_DIR}/viewer_programs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/viewer_programs_3d.cpp)
