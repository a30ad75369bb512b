# A toolchain that compiles for macOS on Linux, for a compile check only (scripts/check-darwin):
# clang with a macOS SDK's headers and frameworks, for the architecture in ZRT_DARWIN_ARCH
# (arm64 or x86_64). Nothing is linked: there is no Apple linker here, and the libraries found
# (OpenSSL, Boost's) are Linux's. darwin-check-headers.cmake finishes the job after project().
#
#   ZRT_MACOS_SDK=/path/to/MacOSX.sdk cmake --preset darwin-arm64
set(CMAKE_SYSTEM_NAME Darwin)
if(NOT ZRT_DARWIN_ARCH)
  set(ZRT_DARWIN_ARCH arm64)
endif()
if(NOT ZRT_MACOS_SDK)
  set(ZRT_MACOS_SDK "$ENV{ZRT_MACOS_SDK}")
endif()
if(NOT IS_DIRECTORY "${ZRT_MACOS_SDK}/usr/include")
  message(FATAL_ERROR "ZRT_MACOS_SDK must name a macOS SDK (the folder holding usr/include and "
                      "System/Library/Frameworks); it is \"${ZRT_MACOS_SDK}\"")
endif()
# try_compile projects read this file again without the cache.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZRT_DARWIN_ARCH ZRT_MACOS_SDK)

set(CMAKE_SYSTEM_PROCESSOR ${ZRT_DARWIN_ARCH})
set(CMAKE_OSX_SYSROOT "${ZRT_MACOS_SDK}")
set(CMAKE_OSX_ARCHITECTURES ${ZRT_DARWIN_ARCH})
set(CMAKE_OSX_DEPLOYMENT_TARGET 13.0)
set(CMAKE_C_COMPILER clang-14)
set(CMAKE_CXX_COMPILER clang++-14)
set(CMAKE_C_COMPILER_TARGET ${ZRT_DARWIN_ARCH}-apple-macos13)
set(CMAKE_CXX_COMPILER_TARGET ${ZRT_DARWIN_ARCH}-apple-macos13)
set(CMAKE_AR llvm-ar-14)
set(CMAKE_RANLIB llvm-ranlib-14)
set(CMAKE_INSTALL_NAME_TOOL llvm-install-name-tool-14)
set(CMAKE_LIPO llvm-lipo-14)
set(CMAKE_OTOOL llvm-otool-14)
# The compiler checks compile without linking.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_PROJECT_INCLUDE "${CMAKE_CURRENT_LIST_DIR}/darwin-check-headers.cmake")
