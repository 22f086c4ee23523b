/* Wuffs' TGA decoder as a benchmark peer (built only when its release file is present). */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Decodes the file at path, reading it through block, into dest in Wuffs' native pixel format.
 * *pixbufBytes (when not null) gets the size the picture needs. 1 on success. */
int wuffsPeerLoadStream(const char* path,
                        uint8_t* block,
                        size_t blockBytes,
                        uint8_t* dest,
                        size_t destBytes,
                        size_t* pixbufBytes);
/* The same from the whole file already in memory. */
int wuffsPeerLoadMemory(const uint8_t* file,
                        size_t fileBytes,
                        uint8_t* dest,
                        size_t destBytes,
                        size_t* pixbufBytes);

#ifdef __cplusplus
}
#endif
