# How the shipped image is compiled and linked: every Windows-only flag lives here.
#
# The image has its own start-up code and no C runtime, so it imports only
# KERNEL32 and ADVAPI32 and runs where no runtime library is installed.

add_library(pelquin_image_options INTERFACE)

target_compile_options(pelquin_image_options INTERFACE
  -Os
  -fno-exceptions -fno-rtti          # no handlers, no type info: nothing to unwind
  -fno-asynchronous-unwind-tables    # no .eh_frame in an image without a runtime
  -fno-builtin                       # keep GCC from calling memset/memcpy we do not have
  -fno-stack-protector               # its guard lives in the C runtime
  -mno-stack-arg-probe               # large frames would call ___chkstk_ms from libgcc
  -fno-ident                         # no "GCC: (GNU) ..." string in the bytes
  -ffile-prefix-map=${CMAKE_SOURCE_DIR}=.  # no build paths, should anything embed one
  -Wall -Wextra -Werror
)

target_link_options(pelquin_image_options INTERFACE
  -nostdlib                          # a stray C-runtime dependency fails the link
  -s
  -Wl,--subsystem,windows:4.0        # GUI subsystem: no console window
  -Wl,-e,_wWinMainCRTStartup         # cdecl extern "C" name as the linker sees it on i686
  -Wl,--no-insert-timestamp          # reproducible bytes
  -Wl,--build-id=none
  -Wl,--dynamicbase,--nxcompat       # ASLR (relocations kept) and DEP
  -Wl,--no-seh                       # the image installs no exception handlers
)

target_link_libraries(pelquin_image_options INTERFACE kernel32 advapi32)
