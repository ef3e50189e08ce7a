# The tools: the macro editor with its find-and-replace dialog and the dialog's search engine;
# the print-area excluder; the spool manager's windows; the viewers' layer injection and editing
# dialogs.
# Included by ambrel/gui/CMakeLists.txt into the ambrel_gui library.
target_sources(ambrel_gui PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/text_search.cpp
  ${CMAKE_CURRENT_LIST_DIR}/macro_text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/macro_editor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spool_manager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spool_dialogs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/excluder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/injector.cpp)
# Unicode case folding of the search without match case
target_link_libraries(ambrel_gui PRIVATE PkgConfig::ICU_UC PkgConfig::ICU_I18N)

# The custom buttons' list and their dialog.
target_sources(ambrel_gui PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/custom_buttons.cpp
  ${CMAKE_CURRENT_LIST_DIR}/button_edit.cpp)
