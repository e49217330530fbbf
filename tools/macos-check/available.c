/* For the Linux-side build check only; never used on a Mac. `@available` asks
   the compiler's runtime library whether the running system is at least a given
   version; on a Mac that library comes with the compiler. The check links this
   stand-in instead; the program it links is never run. */
#include <stdint.h>

int32_t __isPlatformVersionAtLeast(uint32_t platform, uint32_t major, uint32_t minor,
                                   uint32_t subminor) {
  (void)platform;
  (void)major;
  (void)minor;
  (void)subminor;
  return 0;
}
