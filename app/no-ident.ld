/* Added to the linker's default script: the compiler ident strings the runtime's objects carry
   (.comment) do not go into the program. */
SECTIONS
{
  /DISCARD/ : { *(.comment) }
}
INSERT AFTER .bss;
