# The backend executable, written straight into the runnable folder build/dist/.
# Libraries of later folders are linked once they exist.
add_executable(main
  ${CMAKE_CURRENT_LIST_DIR}/main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/descriptor_limits.cpp
  ${CMAKE_CURRENT_LIST_DIR}/request_handlers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/service_wiring.cpp)
set_target_properties(main PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${TOVO_DIST_DIR})
target_link_libraries(main PRIVATE
  $<TARGET_NAME_IF_EXISTS:tovo_web>
  $<TARGET_NAME_IF_EXISTS:tovo_operations>
  $<TARGET_NAME_IF_EXISTS:tovo_devices>
  $<TARGET_NAME_IF_EXISTS:tovo_driver>
  $<TARGET_NAME_IF_EXISTS:tovo_catalogue>
  tovo_service
  $<TARGET_NAME_IF_EXISTS:tovo_model>
  tovo_common)
