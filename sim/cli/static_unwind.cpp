// A static sonvel-sim would pay about 17 ms for its first exception (the
// first bad option or image): the C run-time's start files for a static
// program register its unwind tables with the unwinder, which then decodes
// and sorts every entry (tens of thousands: the CPU engine carries all of its
// processors) before the first throw can be unwound. Linked with
// --eh-frame-hdr, the unwinder finds the same tables through the program
// header's sorted search table instead, so the start files' registration is
// wrapped into nothing (--wrap=__register_frame_info,
// --wrap=__deregister_frame_info; see sim/CMakeLists.txt).
#if defined(SONVEL_STATIC_UNWIND)
extern "C" {
void __wrap___register_frame_info(const void*, void*) {}
void* __wrap___deregister_frame_info(const void*) { return nullptr; }
}
#endif
