/* Added to the linker's default script: the compiler ident strings the runtime's objects carry
   (.rdata$zzz, one per object of libstdc++, libgcc and mingw-w64) do not go into the program. */
SECTIONS
{
  /DISCARD/ : { *(.rdata$zzz) }
}
INSERT BEFORE .rdata;
