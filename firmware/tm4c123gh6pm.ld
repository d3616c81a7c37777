/* Memory layout of the sonvel image on the TM4C123GH6PM. */

/* ---- Memory of the device ---------------------------------------------- */
MEMORY
{
  FLASH (rx)  : ORIGIN = 0x00000000, LENGTH = 256K
  SRAM  (rwx) : ORIGIN = 0x20000000, LENGTH = 32K
}

/* ---- Section layout ------------------------------------------------------ */
__STACK_SIZE = 512;

ENTRY(_c_int00)

SECTIONS
{
  /* Flash: vector table, code, constants, initialisation records. */
  .intvecs 0x00000000 :
  {
    KEEP(*(.intvecs))
  } > FLASH

  .text :
  {
    KEEP(*(.text.retained))   /* interface operations kept although unused */
    *(.text .text.*)
    *(.glue_7 .glue_7t .vfp11_veneer .v4_bx)
  } > FLASH

  .const :
  {
    *(.rodata .rodata.*)
  } > FLASH

  /* Unwind index entries of run-time routines; nothing unwinds in this
     image, but the linker requires the index to be placed. */
  .ARM.exidx :
  {
    *(.ARM.exidx .ARM.exidx.* .gnu.linkonce.armexidx.*)
  } > FLASH

  /* The start routine's records, run in order: copy .data from its load
     image, zero .bss, zero .vtable. The load image of .data follows. */
  .cinit : ALIGN(4)
  {
    __cinit_start = .;
    KEEP(*(.cinit))
    __cinit_end = .;
    __data_load = ALIGN(4);
  } > FLASH

  /* SRAM: the RAM vector table at its start, the stack directly above it. */
  .vtable 0x20000000 (NOLOAD) :
  {
    __vtable_start = .;
    KEEP(*(.vtable))
    __vtable_end = .;
  } > SRAM

  .stack (NOLOAD) :
  {
    __stack = .;
    . += __STACK_SIZE;
    __STACK_TOP = .;
  } > SRAM

  .bss (NOLOAD) : ALIGN(4)
  {
    __bss_start = .;
    *(.bss .bss.* COMMON)
    . = ALIGN(4);
    __bss_end = .;
  } > SRAM

  .data : ALIGN(4)
  {
    __data_start = .;
    *(.data .data.*)
    . = ALIGN(4);
    __data_end = .;
  } > SRAM AT > FLASH

  /* Constructor and destructor tables must stay empty: the start routine
     runs none. Collected here so the checks below can see them. */
  .preinit_array : { KEEP(*(.preinit_array*)) } > FLASH
  .init_array : { KEEP(*(.init_array*)) } > FLASH
  .fini_array : { KEEP(*(.fini_array*)) } > FLASH
  .ctors : { KEEP(*(.ctors*)) } > FLASH
  .dtors : { KEEP(*(.dtors*)) } > FLASH
  /* Made by the linker for indirect functions; there are none. */
  .iplt : { *(.iplt) } > FLASH
  .rel.iplt : { *(.rel.iplt) } > FLASH
  .igot.plt : { *(.igot.plt) } > FLASH

  /* Not part of the image. */
  .ARM.attributes 0 : { KEEP(*(.ARM.attributes)) }
  .comment 0 : { *(.comment) }
  .debug_info 0 : { *(.debug_info .gnu.linkonce.wi.*) }
  .debug_abbrev 0 : { *(.debug_abbrev) }
  .debug_line 0 : { *(.debug_line .debug_line.*) }
  .debug_line_str 0 : { *(.debug_line_str) }
  .debug_str 0 : { *(.debug_str) }
  .debug_loclists 0 : { *(.debug_loclists) }
  .debug_rnglists 0 : { *(.debug_rnglists) }
  .debug_aranges 0 : { *(.debug_aranges) }
  .debug_frame 0 : { *(.debug_frame) }
  .debug_loc 0 : { *(.debug_loc) }
  .debug_ranges 0 : { *(.debug_ranges) }
  .debug_macro 0 : { *(.debug_macro .debug_macro.*) }
  .debug_str_offsets 0 : { *(.debug_str_offsets) }
  .debug_addr 0 : { *(.debug_addr) }
  .debug_pubnames 0 : { *(.debug_pubnames) }
  .debug_pubtypes 0 : { *(.debug_pubtypes) }

  /DISCARD/ : { *(.note.GNU-stack) *(.gnu_debuglink) *(.gnu.lto_*) }
}

/* ---- Checks: a build whose layout drifts stops here -------------------- */
ASSERT(ADDR(.intvecs) == 0x00000000, "vector table must start at flash address 0")
ASSERT(SIZEOF(.intvecs) == 620, "vector table .intvecs must be 155 entries (620 bytes)")
ASSERT(ADDR(.text) >= ADDR(.intvecs) + SIZEOF(.intvecs), ".text must follow the vector table")
ASSERT(ADDR(.const) >= ADDR(.text) + SIZEOF(.text), ".const must follow .text")
ASSERT(ADDR(.cinit) >= ADDR(.const) + SIZEOF(.const), ".cinit must follow .const")
ASSERT(SIZEOF(.cinit) > 0, ".cinit lost its initialisation records")
ASSERT(LOADADDR(.data) == __data_load, "load image of .data moved away from the end of .cinit")
ASSERT(ADDR(.vtable) == 0x20000000, ".vtable (RAM vector table) moved from the start of SRAM, 0x20000000")
ASSERT(ADDR(.vtable) % 1024 == 0, ".vtable must be aligned to 1024 bytes for VTOR")
ASSERT(SIZEOF(.vtable) == 620, ".vtable must hold exactly g_pfnRAMVectors, 155 entries (620 bytes)")
ASSERT(ADDR(.stack) == ADDR(.vtable) + SIZEOF(.vtable), ".stack moved: it must follow .vtable directly")
ASSERT(SIZEOF(.stack) == 512, ".stack must be 512 bytes (__STACK_SIZE)")
ASSERT(__STACK_TOP == 0x2000046C, "__STACK_TOP moved: expected 0x2000046C (.vtable 620 bytes + 512-byte stack)")
ASSERT(ADDR(.bss) >= __STACK_TOP, ".bss must lie above the stack")
ASSERT(ADDR(.data) >= ADDR(.bss) + SIZEOF(.bss), ".data must follow .bss")
ASSERT(SIZEOF(.preinit_array) + SIZEOF(.init_array) + SIZEOF(.ctors) == 0,
       "static constructors found: the start routine runs none; make the object constinit or constexpr")
ASSERT(SIZEOF(.fini_array) + SIZEOF(.dtors) == 0, "static destructors found: the image never exits")
ASSERT(SIZEOF(.iplt) + SIZEOF(.rel.iplt) + SIZEOF(.igot.plt) == 0, "indirect functions found: nothing resolves them at start-up")
