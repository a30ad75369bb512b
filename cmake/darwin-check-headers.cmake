# After project() in the darwin-check toolchain: the headers that are not the SDK's.
# - C++: Debian's libc++ 14 in place of the SDK's own, which predates <coroutine>.
# - Boost and OpenSSL: Debian's, from a folder of symbolic links of their own. /usr/include
#   itself must never reach the command line, or glibc's headers would stand beside the SDK's:
#   it is made to count as one of the compiler's own folders, which CMake leaves out (Boost's
#   CMake package names it).
# - Libraries: OpenSSL's are empty stand-ins, since nothing is linked.
list(APPEND CMAKE_C_IMPLICIT_INCLUDE_DIRECTORIES /usr/include)
list(APPEND CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES /usr/include)
if(ZRT_DARWIN_HEADERS)
  return()  # the rest once, for the top-level project; subprojects inherit it
endif()

add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-stdlib++-isystem/usr/lib/llvm-14/include/c++/v1>)

set(inc "${CMAKE_BINARY_DIR}/darwin-include")
file(REMOVE_RECURSE "${inc}")
file(MAKE_DIRECTORY "${inc}/openssl")
file(CREATE_LINK /usr/include/boost "${inc}/boost" SYMBOLIC)
file(GLOB ssl_headers /usr/include/openssl/*.h)
# The generated configuration of whichever Debian architecture is installed serves both Macs:
# the architectures' files differ only in algorithms left out (none that the code uses) and in
# RC4's word (RC4 is not used); the bignum word must be an LP64 system's, as both Macs are.
file(GLOB conf /usr/include/x86_64-linux-gnu/openssl/configuration.h
               /usr/include/aarch64-linux-gnu/openssl/configuration.h)
if(NOT conf)
  message(FATAL_ERROR "no OpenSSL configuration.h of Debian's libssl-dev for x86-64 or arm64")
endif()
list(GET conf 0 conf)
file(STRINGS "${conf}" lp64 REGEX "^# *define SIXTY_FOUR_BIT_LONG")
if(NOT lp64)
  message(FATAL_ERROR "${conf} is not an LP64 configuration (SIXTY_FOUR_BIT_LONG)")
endif()
get_filename_component(conf_dir "${conf}" DIRECTORY)
file(GLOB conf_headers "${conf_dir}/*.h")
foreach(h ${ssl_headers} ${conf_headers})
  get_filename_component(name "${h}" NAME)
  file(CREATE_LINK "${h}" "${inc}/openssl/${name}" SYMBOLIC)
endforeach()
include_directories(SYSTEM "${inc}")
set(ZRT_DARWIN_HEADERS "${inc}")

# Made once: a newer stand-in would make every program "link" again.
set(libs "${CMAKE_BINARY_DIR}/darwin-libs")
file(MAKE_DIRECTORY "${libs}")
foreach(lib libssl.a libcrypto.a)
  if(NOT EXISTS "${libs}/${lib}")
    file(TOUCH "${libs}/${lib}")
  endif()
endforeach()
set(OPENSSL_ROOT_DIR "${inc}")
set(OPENSSL_INCLUDE_DIR "${inc}" CACHE PATH "" FORCE)
set(OPENSSL_SSL_LIBRARY "${libs}/libssl.a" CACHE FILEPATH "" FORCE)
set(OPENSSL_CRYPTO_LIBRARY "${libs}/libcrypto.a" CACHE FILEPATH "" FORCE)

set(CMAKE_C_COMPILER_LAUNCHER "${CMAKE_CURRENT_LIST_DIR}/darwin-check-launch")
set(CMAKE_CXX_COMPILER_LAUNCHER "${CMAKE_CURRENT_LIST_DIR}/darwin-check-launch")
set(CMAKE_CXX_LINKER_LAUNCHER "${CMAKE_CURRENT_LIST_DIR}/darwin-check-launch")
# Nothing built here can run, so the tests are listed when ctest runs, never after a link.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
