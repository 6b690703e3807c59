// The splice pipes copies keep for reuse.
#pragma once

namespace core::network {

// Closes the empty splice pipes every thread keeps for its next copies (a few
// per thread). For code that counts the process's open descriptors.
void DropSparePipes();

}  // namespace core::network
