# Configures the source tree into a scratch folder with one key setting pointing at KEY, and
# checks that the configuration stops with a message matching EXPECT. The scratch folder is
# removed afterwards, whatever the outcome.
#   cmake -DSOURCE=... -DWORK=... -DSETTING=... -DKEY=... -DEXPECT=regex -P configure_with_key.cmake
foreach(var SOURCE WORK SETTING KEY EXPECT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "configure_with_key: ${var} is not set")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -S "${SOURCE}" -B "${WORK}" -G Ninja -DKESTRUN_BUILD_TESTS=OFF
          "-D${SETTING}=${KEY}"
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(REMOVE_RECURSE "${WORK}")
# CMake wraps long messages; compare with the line breaks and indentation folded into spaces.
string(REGEX REPLACE "[ \n]+" " " flat "${err}")
if(result EQUAL 0)
  message(FATAL_ERROR "the configuration with ${KEY} succeeded; it must stop")
endif()
if(NOT flat MATCHES "${EXPECT}")
  message(FATAL_ERROR "the configuration stopped without the expected message (${EXPECT}):\n${err}")
endif()
message(STATUS "refused as expected: ${EXPECT}")
