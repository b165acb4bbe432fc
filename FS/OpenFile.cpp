#include "FS/OpenFile.h"

namespace FS {

OpenFile::~OpenFile() = default;

} // namespace FS
