# Third-party libraries linked into the module. With VELMORA_STATIC_DEPS (the
# default) their archives go into _native itself where they can, their symbols
# hidden, so the module needs no system copy of them; otherwise the shared
# libraries are linked and the wheel repair (scripts/wheel.sh) bundles them
# into the wheel. Either way the wheel needs nothing from the system.
option(VELMORA_STATIC_DEPS "Link libcrypto and the pkg-config libraries statically into the module" ON)

if(VELMORA_STATIC_DEPS)
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  # A tree configured before may hold the shared library from an earlier run.
  if(OPENSSL_CRYPTO_LIBRARY AND NOT OPENSSL_CRYPTO_LIBRARY MATCHES "\\.a$")
    unset(OPENSSL_CRYPTO_LIBRARY CACHE)
  endif()
endif()
find_package(OpenSSL COMPONENTS Crypto)
if(NOT OpenSSL_FOUND)
  if(VELMORA_STATIC_DEPS)
    message(FATAL_ERROR "No static libcrypto (libcrypto.a; Debian: libssl-dev) found. Install it, or "
                        "configure with -DVELMORA_STATIC_DEPS=OFF to link the shared one.")
  endif()
  message(FATAL_ERROR "OpenSSL's libcrypto not found (Debian: libssl-dev).")
endif()

# velmora_pkg_library(<prefix> <pkg-config module>): the target Velmora::<prefix>
# for a library found by pkg-config. With VELMORA_STATIC_DEPS its own archive is
# linked (plus the system libraries its static build asks for) when the archive
# can go into a shared object; an archive built without -fPIC cannot, and then
# the shared library is linked and the wheel repair bundles it.
function(velmora_pkg_library prefix module)
  pkg_check_modules(${prefix} REQUIRED ${module})
  set(libs ${${prefix}_LINK_LIBRARIES})
  if(VELMORA_STATIC_DEPS)
    set(archives "")
    set(system "")
    foreach(name IN LISTS ${prefix}_STATIC_LIBRARIES)
      if(NOT name IN_LIST ${prefix}_LIBRARIES)
        list(APPEND system ${name})  # a system library of the static build (pthread, m, ...)
        continue()
      endif()
      find_library(VELMORA_${prefix}_${name}_ARCHIVE NAMES lib${name}.a
                   HINTS ${${prefix}_STATIC_LIBRARY_DIRS} ${${prefix}_LIBRARY_DIRS})
      if(NOT VELMORA_${prefix}_${name}_ARCHIVE)
        message(FATAL_ERROR "No static lib${name}.a for ${module} found. Install it, or configure "
                            "with -DVELMORA_STATIC_DEPS=OFF to link the shared one.")
      endif()
      list(APPEND archives ${VELMORA_${prefix}_${name}_ARCHIVE})
    endforeach()
    if(NOT DEFINED VELMORA_${prefix}_ARCHIVES_PIC)
      # Every object of the archives, linked into a shared object.
      try_compile(pic SOURCE_FROM_CONTENT pic_probe.c "int velmora_pic_probe(void) { return 0; }\n"
                  CMAKE_FLAGS -DCMAKE_POSITION_INDEPENDENT_CODE=ON
                  LINK_OPTIONS -shared
                  LINK_LIBRARIES -Wl,--whole-archive ${archives} -Wl,--no-whole-archive ${system}
                  OUTPUT_VARIABLE log)
      set(VELMORA_${prefix}_ARCHIVES_PIC ${pic} CACHE INTERNAL "")
    endif()
    if(VELMORA_${prefix}_ARCHIVES_PIC)
      set(libs ${archives} ${system})
      message(STATUS "${module}: linked statically (${archives})")
    else()
      message(STATUS "${module}: its archive is not position-independent; linking the shared "
                     "library (the wheel repair bundles it)")
    endif()
  endif()
  add_library(Velmora::${prefix} INTERFACE IMPORTED GLOBAL)
  set_target_properties(Velmora::${prefix} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${${prefix}_INCLUDE_DIRS}"
    INTERFACE_COMPILE_OPTIONS "${${prefix}_CFLAGS_OTHER}"
    INTERFACE_LINK_LIBRARIES "${libs}")
endfunction()
