# The instrument widgets of the manual controls: the temperature graph and its window, the jog
# pads. Included by ambrel/gui/CMakeLists.txt into the ambrel_gui library.
target_sources(ambrel_gui PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/graphmodel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/graph.cpp
  ${CMAKE_CURRENT_LIST_DIR}/focuscanvas.cpp
  ${CMAKE_CURRENT_LIST_DIR}/padpaint.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xybuttons.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zbuttons.cpp)

# The pads' background images are painted at build time from the pads' geometry by padart
# (cairo), into the images folder beside the programs where the image lookup finds them.
pkg_check_modules(CAIRO REQUIRED IMPORTED_TARGET cairo)
add_executable(padart ${CMAKE_CURRENT_LIST_DIR}/padart.cpp)
set_target_properties(padart PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)
target_include_directories(padart PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(padart PRIVATE PkgConfig::CAIRO)
set(AMBREL_PAD_IMAGES_DIR ${CMAKE_BINARY_DIR}/bin/images)
set(AMBREL_PAD_IMAGES)
foreach(image control_xy control_mini control_z control_z_mini arrow_keys)
  list(APPEND AMBREL_PAD_IMAGES ${AMBREL_PAD_IMAGES_DIR}/${image}.png ${AMBREL_PAD_IMAGES_DIR}/${image}@2x.png)
endforeach()
add_custom_command(OUTPUT ${AMBREL_PAD_IMAGES}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${AMBREL_PAD_IMAGES_DIR}
  # in a sanitizer build the painter reports fontconfig's process-long caches as leaks
  COMMAND ${CMAKE_COMMAND} -E env LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/lsan.supp:print_suppressions=0
          $<TARGET_FILE:padart> ${AMBREL_PAD_IMAGES_DIR}
  DEPENDS padart
  COMMENT "Painting the jog pad images")
add_custom_target(pad_images DEPENDS ${AMBREL_PAD_IMAGES})
add_dependencies(ambrel_gui pad_images)
