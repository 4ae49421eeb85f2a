# velmora._tokprobe: the tokenizer core exposed to the parity tests and the
# token benchmark. Built and installed next to _native.

Python_add_library(_tokprobe MODULE WITH_SOABI USE_SABI 3.11 ${CMAKE_SOURCE_DIR}/src/probe/tokprobe.cpp)
# Same value USE_SABI sets, spelt the same way so the definitions do not clash.
target_compile_definitions(_tokprobe PRIVATE Py_LIMITED_API=0x030b0000)
target_compile_options(_tokprobe PRIVATE -Wall -Wextra)
target_link_libraries(_tokprobe PRIVATE velmora_core)
set_target_properties(_tokprobe PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
install(TARGETS _tokprobe LIBRARY DESTINATION velmora)
if(VELMORA_DEV_INPLACE)
  set_target_properties(_tokprobe PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_SOURCE_DIR}/python/velmora)
endif()
