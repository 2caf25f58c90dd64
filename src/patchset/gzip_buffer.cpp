// A whole piece packed at once as one gzip member.
#include "patchset/patchset.h"

namespace patchset {

Status GzipBuffer(std::string_view raw, std::string& packed) {
    GzipWriter writer;
    packed.clear();
    const ByteSink append = [&](std::string_view bytes) {
        packed.append(bytes);
        return Status();
    };
    if (Status written = writer.Write(raw, append); !written) {
        return written;
    }
    return writer.Finish(append);
}

}  // namespace patchset
