/* The catalogue data files, embedded in the library's read-only data as they are committed
 * (libvelnorcat/data/), so nothing is read from files at run time and no multi-megabyte C++
 * initialiser is compiled. The build passes each file's path as a macro; a changed file rebuilds
 * this object. Each blob is followed by a NUL (so the manifest is a C string) and its size
 * (without that NUL) as a 64-bit value. The symbols are hidden: not part of the interface. */

.macro velnorcat_blob name, path
    .section .rodata.velnorcat_\name, "a", @progbits
    .balign 16
    .globl velnorcat_blob_\name
    .hidden velnorcat_blob_\name
    .type velnorcat_blob_\name, @object
velnorcat_blob_\name:
    .incbin "\path"
velnorcat_blob_\name\()_end:
    .byte 0
    .size velnorcat_blob_\name, . - velnorcat_blob_\name
    .balign 8
    .globl velnorcat_blob_\name\()_size
    .hidden velnorcat_blob_\name\()_size
    .type velnorcat_blob_\name\()_size, @object
velnorcat_blob_\name\()_size:
    .quad velnorcat_blob_\name\()_end - velnorcat_blob_\name
    .size velnorcat_blob_\name\()_size, 8
.endm

velnorcat_blob stars, VELNORCAT_DATA_STARS
velnorcat_blob dsos, VELNORCAT_DATA_DSOS
velnorcat_blob strings, VELNORCAT_DATA_STRINGS
velnorcat_blob manifest, VELNORCAT_DATA_MANIFEST

    .section .note.GNU-stack, "", @progbits
