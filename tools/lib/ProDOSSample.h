#ifndef PELLIX_TOOLS_PRODOSSAMPLE_H
#define PELLIX_TOOLS_PRODOSSAMPLE_H

#include "tools/lib/ProDOSBuilder.h"

namespace Tools {

// Fills a builder with the README's sample volume: text files, a subdirectory tree, a forked
// file with Finder information, sparse sapling and tree files, and lower-case names. The
// volume needs 1600 blocks.
void addSampleFiles(ProDOSBuilder& builder);

} // namespace Tools

#endif
