# Compiler and linker settings that every build of the project shares, the 32-bit
# Tolvane build included.
set(CMAKE_CXX_STANDARD 17)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)

if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE Release)
endif()

# Source files are UTF-8; the program's own texts are Windows-1252 bytes.
add_compile_options(-finput-charset=UTF-8 $<$<COMPILE_LANGUAGE:CXX>:-fexec-charset=CP1252>
                    -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601 WINVER=0x0601)
# Statically linked, so that a binary imports only Windows' own DLLs.
add_link_options(-static -static-libgcc -static-libstdc++)
