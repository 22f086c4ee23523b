/* The stb_image and stb_image_write implementations the benchmark compares against, built from
   Debian's headers with this build's optimisation flags. */
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_TGA
#include <stb_image.h>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>
