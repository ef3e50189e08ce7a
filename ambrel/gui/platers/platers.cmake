# The platers: the shared plater panel and its dialog form, the STL plater with its 3D and 2D
# plate views, and the G-code plater. Included by ambrel/gui/CMakeLists.txt into the ambrel_gui library.
target_sources(ambrel_gui PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/plater_panel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stl_view.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stl_plater.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gcode_plater.cpp)
