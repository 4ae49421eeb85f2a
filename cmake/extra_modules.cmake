# velmora._tokprobe: the tokenizer core exposed to the parity tests and the
# token benchmark. Built with the tests only and never installed: it lands in
# <build>/test-modules, which scripts/test.sh names in VELMORA_TEST_MODULES so
# the installed package finds it (or next to _native in in-place builds).
if(NOT VELMORA_BUILD_TESTS)
  return()
endif()

Python_add_library(_tokprobe MODULE WITH_SOABI USE_SABI 3.11 ${CMAKE_SOURCE_DIR}/src/probe/tokprobe.cpp)
# Same value USE_SABI sets, spelt the same way so the definitions do not clash.
target_compile_definitions(_tokprobe PRIVATE Py_LIMITED_API=0x030b0000)
target_compile_options(_tokprobe PRIVATE -Wall -Wextra)
target_link_libraries(_tokprobe PRIVATE velmora_pcre2)
set_target_properties(_tokprobe PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/test-modules)
if(VELMORA_DEV_INPLACE)
  set_target_properties(_tokprobe PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_SOURCE_DIR}/python/velmora)
endif()
