# Hardening of every binary the build links: the agent handles what a LAN peer, a web page and
# the service send, so a memory fault there must not become control of the process.
# scripts/check-hardening checks the result on Linux.
#
# Linux (GCC and Clang, ELF):
#   -fstack-protector-strong         a canary in every function with an array or an address taken
#   -D_FORTIFY_SOURCE=2              checked memcpy, snprintf, read... where sizes are known; it
#                                    needs the optimiser (glibc warns and does nothing at -O0),
#                                    so only the optimising configurations get it (Release,
#                                    RelWithDebInfo, MinSizeRel); the -O0 presets (test, asan,
#                                    debug, libcxx) get the rest
#   PIE                              the executable loads at a random address
#   -z relro -z now                  relocations resolved at start and then read-only (full
#                                    RELRO), so no writable table of function addresses
#   -z noexecstack                   no executable stack, even if an object asked for one
# macOS (Apple clang, Mach-O): the stack protector likewise. The rest is the toolchain's own:
# the SDK turns _FORTIFY_SOURCE 2 on by itself, executables are PIE, the stack is not
# executable, and for macOS 12 and later the linker writes chained fixups, which dyld binds
# whole at load and then makes read-only (__DATA_CONST), the counterpart of full RELRO; ld64
# has no -z options.

include(CheckPIESupported)
check_pie_supported(LANGUAGES CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

add_compile_options(-fstack-protector-strong)
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  # Some compilers define it already; redefining it would warn.
  add_compile_options("$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
  add_link_options(LINKER:-z,relro LINKER:-z,now LINKER:-z,noexecstack)
endif()
