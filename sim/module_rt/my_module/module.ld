/* A user module: one loadable segment at the module's virtual base (the
 * preamble first; 0x60000000 unless MODULE_BASE is defined), and the hash
 * segment (2 in flag bits 24-26). */
PHDRS
{
    code PT_LOAD FLAGS(7);
    hash PT_NULL FLAGS(0x2000000);
}
SECTIONS
{
    . = DEFINED(MODULE_BASE) ? MODULE_BASE : 0x60000000;
    .text : { *(.text) } :code
    .module_hash : { *(.module_hash) } :hash
    /DISCARD/ : { *(.ARM.attributes) *(.note*) *(.comment) }
}
