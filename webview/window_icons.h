// The product's icon as PNG images of 16 to 256 pixels, built into the executable from
// resources/icons so that the Linux window needs no file beside the program.
#pragma once

#include <span>

namespace pelluvia {

std::span<const std::span<const unsigned char>> windowIconPngs();

}  // namespace pelluvia
