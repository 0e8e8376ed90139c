// Any bytes as a HEX file: the loader must end with 0 or one of its codes, never crash or
// allocate past its bound, and give the same result whether the bytes come whole or in
// chunks (the first input byte picks the chunk size).

#include "hexfile.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const size_t chunk = data[0] % 64 + 1;
    ++data;
    --size;

    hexfile::HexImage whole;
    int wholeCause = 0;
    const int rc = hexfile::LoadHexImageFromBytes(data, size, whole, &wholeCause);

    hexfile::HexImage pieces;
    int piecesCause = 0;
    const hexfile::HexPass pass = [&](hexfile::HexRecordReader &r) {
        for (size_t at = 0; at < size; at += chunk) {
            const int e = r.Feed(data + at, size - at < chunk ? size - at : chunk);
            if (e != 0)
                return e;
        }
        return r.Finish();
    };
    const int rc2 = hexfile::BuildHexImage(pass, pieces, &piecesCause);

    if (rc != rc2 || wholeCause != piecesCause)
        std::abort();
    if (rc == 0) {
        if (whole.Size == 0 || whole.Size > hexfile::kMaxImageBytes || whole.Size != pieces.Size ||
            whole.StartAddress != pieces.StartAddress ||
            std::memcmp(whole.Data.get(), pieces.Data.get(), whole.Size + hexfile::kImageSpareBytes) != 0 ||
            std::memcmp(whole.InUse.get(), pieces.InUse.get(), whole.InUseBytes()) != 0)
            std::abort();
    } else if (rc < hexfile::kHexErrAllocData || rc > hexfile::kHexErrScan || whole.Data) {
        std::abort();
    }
    return 0;
}
