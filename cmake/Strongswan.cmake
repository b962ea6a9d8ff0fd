# The static strongSwan 6.1 that scripts/bootstrap.sh builds. Only this prefix
# is looked at: Debian's shared 5.9 libraries (used by the test gateway, under
# /usr/lib/ipsec) must never end up in our link.
set(KVR_STRONGSWAN_PREFIX "/opt/kelvora-deps/strongswan-6.1.0" CACHE PATH "Prefix of the static strongSwan build")

set(_swan_src "${KVR_STRONGSWAN_PREFIX}/source")
set(_swan_lib "${KVR_STRONGSWAN_PREFIX}/lib/ipsec")
foreach(_f "${_swan_src}/config.h" "${_swan_lib}/libstrongswan.a" "${_swan_lib}/libcharon.a" "${_swan_lib}/libipsec.a")
  if(NOT EXISTS "${_f}")
    message(FATAL_ERROR "strongSwan build not found (${_f}); run scripts/bootstrap.sh")
  endif()
endforeach()

# The headers compile only with this build's config.h forced in first.
add_library(strongswan::headers INTERFACE IMPORTED)
target_include_directories(strongswan::headers SYSTEM INTERFACE
  "${_swan_src}/src/libstrongswan" "${_swan_src}/src/libcharon" "${_swan_src}/src/libipsec")
target_compile_options(strongswan::headers INTERFACE
  "$<$<COMPILE_LANGUAGE:C>:SHELL:-include ${_swan_src}/config.h>")

foreach(_name strongswan charon ipsec)
  add_library(strongswan::lib${_name} STATIC IMPORTED)
  set_target_properties(strongswan::lib${_name} PROPERTIES IMPORTED_LOCATION "${_swan_lib}/lib${_name}.a")
endforeach()

# The three archives refer to each other: link them as one rescanned group.
add_library(strongswan::all INTERFACE IMPORTED)
target_link_libraries(strongswan::all INTERFACE
  strongswan::headers
  "$<LINK_GROUP:RESCAN,strongswan::libcharon,strongswan::libipsec,strongswan::libstrongswan>"
  OpenSSL::Crypto Threads::Threads ${CMAKE_DL_LIBS} m)
