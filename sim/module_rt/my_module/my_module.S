@ The built-in test module "my module": its preamble, its code (the host
@ program my_module_program.cpp follows it instruction by instruction; the
@ module library's parts and the module calls are the program's) and its
@ initialised data. Assembled with STOP_AT_START=1 it is the debug form;
@ with APPLICATION_ID another id (the customer module's program chooses
@ its code by it).
@ Keep the addresses in step with my_module_layout.h. Assembled and linked
@ with MODULE_BASE it sits at that base instead (tests that run several
@ modules at once).
        .syntax unified
        .arm
        .ifndef MODULE_BASE
        .equ BASE, 0x60000000
        .else
        .equ BASE, MODULE_BASE
        .endif
        .equ CODE_SIZE, 0x1000
        .ifndef STOP_AT_START
        .equ STOP_AT_START, 0
        .endif
        .ifndef APPLICATION_ID
        .equ APPLICATION_ID, 7
        .endif

        .section .text, "ax"
        .global preamble
preamble:
        .ascii "UDOM"                   @ +0   id
        .word 0, 0, 0                   @ +4   reserved
        .word APPLICATION_ID            @ +16  application id
        .word 0x04000001                @ +20  properties: absolute entries, own protection
        .word shell                     @ +24  shell entry
        .word start                     @ +28  start function
        .word 0                         @ +32  stop function: none
        .word 100                       @ +36  start-thread priority
        .word 0x1000                    @ +40  start-thread stack
        .word callback_loop             @ +44  callback-thread entry
        .word 99                        @ +48  callback-thread priority
        .word 0x800                     @ +52  callback-thread stack
        .word CODE_SIZE                 @ +56  code size
        .word 0x400                     @ +60  data size
        .word BASE                      @ +64  virtual base
        .word data_end - data_start     @ +68  initialised data after the code
        .space 104 - 72
        .word STOP_AT_START             @ +104 1: the debugger stops it at its start
        .space 128 - 108

        .org 0x80
shell:                                  @ the module library's shell entry
        b       .
        .org 0x100
start:                                  @ ticks once a second
        mov     r4, #0                  @ the tick count
loop:
        add     r4, r4, #1
        mov     r0, r4
        bl      tick
        b       loop
tick:                                   @ r0: the count; sleeps a second and
        mov     r1, #100                @ sends the message (module calls)
        bx      lr
        .org 0x180
callback_loop:                          @ the module library's callback thread
        b       .
        .org 0x200
on_callback:                            @ a module function for callbacks
        bx      lr
        .org 0x280
fault:                                  @ reads outside its memory
        bx      lr
        .org CODE_SIZE

data_start:
tick_desc:                              @ F3 message descriptor (16 bytes)
        .hword  1                       @ line
        .hword  0                       @ subsystem
        .word   0x04                    @ level: high
        .word   tick_fmt
        .word   tick_file
tick_fmt:
        .asciz  "my module: tick %d"
tick_file:
        .asciz  "my_module.c"
        .balign 4
data_end:

        .section .module_hash, "a"
        .space  32                      @ SHA-256 of the loadable segment, filled after the link
