# Cross build for 32-bit Windows, used only for the x86 Tolvane.dll. Nothing built
# with it runs here: these machines cannot execute 32-bit code.
set(CMAKE_SYSTEM_PROCESSOR x86)
set(TOOLCHAIN_PREFIX i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
