#ifndef PELLIX_PRODOS_FILE_H
#define PELLIX_PRODOS_FILE_H

// Every decoded ProDOS record and the date conversion, for code that works with all of them.
#include "ProDOS/DateTime.h"
#include "ProDOS/ExtendedEntry.h"
#include "ProDOS/FileEntry.h"
#include "ProDOS/SubdirEntry.h"
#include "ProDOS/VolumeEntry.h"

#endif
