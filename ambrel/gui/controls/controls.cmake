# The instrument widgets of the manual controls: the temperature graph and its window.
# Included by ambrel/gui/CMakeLists.txt into the ambrel_gui library.
target_sources(ambrel_gui PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/graphmodel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/graph.cpp)
