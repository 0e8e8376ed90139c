// Loads an Intel HEX file the way ZP4 does and writes the image as a flat binary, so that a
// run is the same job as `objcopy -I ihex -O binary --gap-fill 0xff in.hex out.bin`.
// Usage: zp4_hexload_bench IN.hex OUT.bin   (prints the load time in seconds on stdout)

#include "hexfile.h"

#include <chrono>
#include <cstdio>

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s IN.hex OUT.bin\n", argv[0]);
        return 2;
    }
    const auto t0 = std::chrono::steady_clock::now();
    hexfile::HexImage image;
    int cause = 0;
    const int rc = hexfile::LoadHexImage(argv[1], image, &cause);
    const auto t1 = std::chrono::steady_clock::now();
    if (rc != 0) {
        std::fprintf(stderr, "loading failed: %d (cause %d)\n", rc, cause);
        return 1;
    }
    std::FILE *out = std::fopen(argv[2], "wb");
    if (out == nullptr || std::fwrite(image.Data.get(), 1, image.Size, out) != image.Size ||
        std::fclose(out) != 0) {
        std::fprintf(stderr, "writing %s failed\n", argv[2]);
        return 1;
    }
    std::printf("load %.6f s, image 0x%08X + %u bytes\n", std::chrono::duration<double>(t1 - t0).count(),
                image.StartAddress, image.Size);
    return 0;
}
