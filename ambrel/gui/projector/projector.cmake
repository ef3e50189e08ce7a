# The layer projector's windows: the display that runs the exposure cycle and its control
# window. Included by ambrel/gui/CMakeLists.txt into the ambrel_gui library.
target_sources(ambrel_gui PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/displayframe.cpp
  ${CMAKE_CURRENT_LIST_DIR}/settingsframe.cpp)
target_link_libraries(ambrel_gui PUBLIC ambrel_projector)
