// Plates and frames through the files morvalen-render reads and writes.
#pragma once

#include <OpenImageIO/imageio.h>

#include <string>
#include <vector>

#include "image_io.h"
#include "plate.h"
#include "stop.h"

namespace mplate {

// A file's pixels as normalised float RGBA, read as morvalen-render reads
// them. Throws Failure as OpenImage does.
Image ReadFrame(mrender::InputImage &file, const mrender::StopFlag &stop);

// The values a file of `type` would hold: rounded to 8 or 16 bits or to
// half, kept for float. The plate in memory then matches its file exactly.
void RoundToFileType(Image &image, OIIO::TypeDesc type);

// The channel type a plate made from `source` is written in: the source's.
OIIO::TypeDesc PlateFileType(const mrender::InputImage &source);

// Writes the plate in the source's size, channel type and metadata (alpha
// opaque when the source has alpha), under a temporary name first.
void WritePlate(const std::string &path, const mrender::InputImage &source, const Image &plate,
                const mrender::StopFlag &stop);

// The measured/filled map as an 8-bit grey image: white measured, black filled.
void WriteMask(const std::string &path, const std::vector<uint8_t> &measured, int width, int height,
               const mrender::StopFlag &stop);

}  // namespace mplate
