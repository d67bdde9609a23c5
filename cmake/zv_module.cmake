# User-module images: module sources assembled and linked with the bare-metal
# cross binutils for the module processor (Debian's binutils-arm-none-eabi,
# installed by scripts/setup), the hash segment filled with the loadable
# segment's SHA-256, and the raw form (the loadable segment alone, starting
# with the "UDOM" preamble).
find_program(ZV_MODULE_AS arm-none-eabi-as)
find_program(ZV_MODULE_LD arm-none-eabi-ld)
find_program(ZV_MODULE_OBJCOPY arm-none-eabi-objcopy)
find_package(Python3 COMPONENTS Interpreter)
if(ZV_MODULE_AS AND ZV_MODULE_LD AND ZV_MODULE_OBJCOPY AND Python3_Interpreter_FOUND)
  set(ZV_MODULE_TOOLS ON)
else()
  set(ZV_MODULE_TOOLS OFF)
  message(WARNING "arm-none-eabi binutils not found (scripts/setup installs them): "
                  "user-module images and their tests are left out")
endif()

# zv_module_image(NAME SOURCE file.S LINKER_SCRIPT file.ld [DEFSYM sym=value ...]):
# target NAME_image makes NAME.elf and NAME.udom in the current binary
# directory; DEFSYM sets symbols of the assembler and the linker.
function(zv_module_image name)
  cmake_parse_arguments(ARG "" "SOURCE;LINKER_SCRIPT" "DEFSYM" ${ARGN})
  if(NOT ZV_MODULE_TOOLS)
    return()
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR})
  set(src ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_SOURCE})
  set(lds ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_LINKER_SCRIPT})
  set(defsyms)
  foreach(d IN LISTS ARG_DEFSYM)
    list(APPEND defsyms --defsym ${d})
  endforeach()
  add_custom_command(
    OUTPUT ${dir}/${name}.elf ${dir}/${name}.udom
    COMMAND ${ZV_MODULE_AS} ${defsyms} -o ${dir}/${name}.o ${src}
    COMMAND ${ZV_MODULE_LD} --no-warn-rwx-segments ${defsyms} -T ${lds} -o ${dir}/${name}.elf ${dir}/${name}.o
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/module_hash.py ${dir}/${name}.elf
    COMMAND ${ZV_MODULE_OBJCOPY} -O binary -j .text ${dir}/${name}.elf ${dir}/${name}.udom
    DEPENDS ${src} ${lds} ${PROJECT_SOURCE_DIR}/cmake/module_hash.py
    COMMENT "User module ${name}"
    VERBATIM)
  add_custom_target(${name}_image ALL DEPENDS ${dir}/${name}.elf ${dir}/${name}.udom)
endfunction()
